// A line's country flag: the bundled image for its region code, one small
// file fetched when a row shows it (the build writes /flags/XX.svg for every
// code the set has); a code the set lacks shows as its two letters.
import { hasFlag } from 'country-flag-icons';

export function Flag({ code }: { code: string }) {
  if (hasFlag(code)) {
    return (
      <img
        src={`/flags/${code}.svg`}
        alt=""
        className="h-[1em] w-[1.5em] shrink-0 rounded-sm object-cover"
        title={code}
        data-flag={code}
      />
    );
  }
  return (
    <span className="shrink-0 text-[10px] font-medium text-slate-500" title={code} data-flag={code}>
      {code}
    </span>
  );
}
