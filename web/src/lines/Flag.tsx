// A line's country flag, from the bundled set of flag images keyed by region
// code (inlined into the style sheet, so nothing is fetched); a code the set
// lacks shows as its two letters.
import { hasFlag } from 'country-flag-icons';
import 'country-flag-icons/3x2/flags.css';

export function Flag({ code }: { code: string }) {
  if (hasFlag(code)) return <span className={`flag:${code} shrink-0 rounded-sm`} title={code} data-flag={code} />;
  return (
    <span className="shrink-0 text-[10px] font-medium text-slate-500" title={code} data-flag={code}>
      {code}
    </span>
  );
}
