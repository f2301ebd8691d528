// The core's recent log lines, shown as text: a line is never read as markup.
import { useEffect, useState } from 'react';
import { singboxLogs } from '../../api/commands';
import { errorText } from '../../api/errors';
import { translate } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { writeClipboard } from '../../support/clipboard';
import { Veil } from '../../ui/Veil';
import { PanelScrews } from '../../ui/PanelScrews';
import { plainCoreName } from './account';
import { H } from './texts';

export async function readLogLines(): Promise<string[]> {
  try {
    const answer = await singboxLogs();
    const lines: unknown[] = Array.isArray(answer) ? answer : [];
    return lines.map((l) => plainCoreName(typeof l === 'string' ? l : String(l)));
  } catch (e) {
    const why = errorText(e) || String(e);
    return [plainCoreName(translate(H.logFailed, why))];
  }
}

// Appears once the lines are read; an answer after the viewer was closed is dropped.
export function LogViewer({ close }: { close: () => void }) {
  const t = useTranslate();
  const [lines, setLines] = useState<string[] | null>(null);
  useEffect(() => {
    let live = true;
    void readLogLines().then((l) => {
      if (live) setLines(l);
    });
    return () => {
      live = false;
    };
  }, []);
  if (lines === null) return null;
  const text = lines.join('\n');
  return (
    <Veil onOutside={close} testId="log-viewer">
      <div className="zorv-panel flex max-h-[80vh] w-full max-w-3xl flex-col p-5">
        <PanelScrews />
        <div className="flex items-center justify-between gap-3">
          <h2 className="text-base font-semibold text-slate-100" data-testid="log-title">
            {t(H.logTitle, lines.length)}
          </h2>
          <div className="flex gap-2">
            <button
              type="button"
              className="rounded-lg border border-slate-600 px-3 py-1 text-xs text-slate-200 hover:bg-white/5"
              onClick={() => void writeClipboard(translate(H.logCopyText, text))}
            >
              {t(H.copy)}
            </button>
            <button
              type="button"
              className="rounded-lg border border-slate-600 px-3 py-1 text-xs text-slate-200 hover:bg-white/5"
              onClick={close}
            >
              {t(H.close)}
            </button>
          </div>
        </div>
        <pre
          className="app-scroll zorv-well mt-3 min-h-0 flex-1 overflow-y-auto whitespace-pre-wrap break-all p-3 font-mono text-[11px] leading-relaxed text-slate-300"
          data-testid="log-lines"
        >
          {lines.length > 0 ? text : t(H.logEmpty)}
        </pre>
      </div>
    </Veil>
  );
}
