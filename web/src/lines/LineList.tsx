// The home screen's panel for choosing how traffic leaves: the automatic
// choice, a scene group, or one line by hand. Its scenes and lines are
// mirrored into the tray menu, whose choices act on it.
import { useEffect } from 'react';
import { useLang } from '../i18n';
import { useTranslate } from '../i18n/useTranslate';
import { T } from '../i18n/texts';
import { useSession } from '../session/store';
import { onTrayCommand, setTrayLines, showMainWindow } from '../tray/tray';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { PanelScrews } from '../ui/PanelScrews';
import { openBuyPage } from './buy';
import { Flag } from './Flag';
import type { LineEntry, LineNotice } from './lines';
import {
  closeLinePanel,
  loadLines,
  openLinePanel,
  pickLine,
  startConnectionPoll,
  testLatency,
  useLinePanel,
} from './panel';
import { LINE_TEXT } from './texts';
import {
  AUTO_TAG,
  badgeFor,
  lineFace,
  listBody,
  manualLinesOf,
  noticeView,
  scenesOf,
  trayEntries,
  type NoticeTone,
  type Scene,
  type Tone,
} from './view';

const TONE: Record<Tone, string> = {
  dim: 'text-slate-600',
  grey: 'text-slate-500',
  neutral: 'text-slate-400',
  green: 'text-emerald-400',
  amber: 'text-amber-400',
  red: 'text-red-400',
};

const NOTICE_TONE: Record<NoticeTone, string> = {
  rose: 'border-rose-500/40 bg-rose-500/10 text-rose-100',
  amber: 'border-amber-500/40 bg-amber-500/10 text-amber-100',
  grey: 'border-slate-500/30 bg-slate-500/10 text-slate-200',
};

function Dot({ on, pulsing = false }: { on: boolean; pulsing?: boolean }) {
  return (
    <span
      aria-hidden
      className={`inline-block h-2 w-2 shrink-0 rounded-full ${on ? 'bg-brand-400' : 'bg-slate-600'} ${pulsing ? 'animate-pulse' : ''}`}
    />
  );
}

function NoticeCard({ notice }: { notice: LineNotice }) {
  const t = useTranslate();
  const v = noticeView(notice);
  return (
    <div
      className={`mt-3 rounded-xl border p-4 ${NOTICE_TONE[v.tone]}`}
      data-testid="line-notice"
      data-code={notice.code}
    >
      {v.title !== null && <div className="font-semibold">{v.title}</div>}
      <p className="mt-1 whitespace-pre-line text-sm" data-testid="line-notice-message">
        {notice.message}
      </p>
      {v.buy && (
        <Button look="brand" size="sm" className="mt-3" onClick={openBuyPage}>
          {t(LINE_TEXT.subscribe)}
        </Button>
      )}
    </div>
  );
}

function SceneCard({ scene, chosen, disabled }: { scene: Scene; chosen: boolean; disabled: boolean }) {
  return (
    <button
      type="button"
      data-line-tag={scene.tag}
      aria-pressed={chosen}
      disabled={disabled}
      onClick={() => void pickLine(scene.tag)}
      className={`relative rounded-xl border p-3 text-left transition disabled:opacity-60 ${
        chosen ? 'border-brand-400/70 bg-brand-500/15' : 'zorv-well border-transparent hover:border-white/10'
      }`}
    >
      <div className="flex items-center gap-2">
        <span className="text-lg" aria-hidden>
          {scene.emoji}
        </span>
        <span className="font-medium">{scene.title}</span>
        {chosen && (
          <span className="ml-auto">
            <Dot on />
          </span>
        )}
      </div>
      <div className="mt-1 text-xs text-slate-400">{scene.subtitle}</div>
    </button>
  );
}

function AiCard({ onOpen }: { onOpen: () => void }) {
  const t = useTranslate();
  return (
    <button type="button" className="zorv-well rounded-xl p-3 text-left" data-testid="ai-card" onClick={onOpen}>
      <div className="flex items-center gap-2">
        <span className="text-lg" aria-hidden>
          🤖
        </span>
        <span className="font-medium">{t(LINE_TEXT.aiTitle)}</span>
        <span className="ml-auto rounded-full bg-emerald-500/15 px-2 py-0.5 text-[10px] text-emerald-400">
          {t(LINE_TEXT.aiOn)}
        </span>
      </div>
      <div className="mt-1 text-xs text-slate-400">{t(LINE_TEXT.aiHint)}</div>
    </button>
  );
}

function AiDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  return (
    <Dialog title={t(LINE_TEXT.aiTitle)} onOutside={onClose} width="narrow" testId="ai-dialog">
      <p className="mt-3 text-sm text-slate-300">{t(LINE_TEXT.aiWhy)}</p>
      <p className="mt-2 text-sm text-slate-300">{t(LINE_TEXT.aiHow)}</p>
      <Button look="brand" size="lg" className="mt-5 w-full" onClick={onClose}>
        {t(LINE_TEXT.gotIt)}
      </Button>
    </Dialog>
  );
}

function LineButton({ entry, chosen, switching }: { entry: LineEntry; chosen: boolean; switching: string | null }) {
  const t = useTranslate();
  const { latencies, latencyKind, roles } = useLinePanel();
  const face = lineFace(entry);
  const mine = switching === entry.tag;
  const badge = entry.tag === AUTO_TAG ? null : badgeFor(entry, latencies, latencyKind, roles);
  return (
    <button
      type="button"
      data-line-tag={entry.tag}
      aria-pressed={chosen}
      disabled={switching !== null}
      onClick={() => void pickLine(entry.tag)}
      className={`flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm disabled:opacity-70 ${
        chosen ? 'border border-brand-400/60 bg-brand-500/15' : 'zorv-well'
      }`}
    >
      <Dot on={chosen} pulsing={mine} />
      {face.flag !== null && <Flag code={face.flag} />}
      <span className="min-w-0 flex-1 truncate" data-testid="line-text">
        {face.text}
        {mine && <span className="ml-2 text-xs text-slate-400">{t(LINE_TEXT.switching)}</span>}
      </span>
      {badge && (
        <span
          className={`shrink-0 text-xs ${TONE[badge.tone]}`}
          title={badge.tip}
          data-testid="latency"
          data-tone={badge.tone}
        >
          {badge.text}
        </span>
      )}
    </button>
  );
}

export function LineList() {
  const t = useTranslate();
  const lang = useLang();
  const uuid = useSession((s) => (typeof s.user?.uuid === 'string' ? s.user.uuid : ''));
  const selectedTag = useSession((s) => s.selectedTag);
  const rescueTag = useSession((s) => s.rescueTag);
  const { lines, offline, notice, loading, loaded, error, testing, switching, expanded, aiOpen } = useLinePanel();

  useEffect(() => {
    openLinePanel();
    const stopPoll = startConnectionPoll();
    const offSelect = onTrayCommand('select-node', async (value) => {
      if (typeof value !== 'string' || value === '') return;
      if (!(await pickLine(value))) showMainWindow();
    });
    const offRefresh = onTrayCommand('refresh-nodes', () => loadLines());
    return () => {
      stopPoll();
      offSelect();
      offRefresh();
      closeLinePanel();
    };
  }, []);

  useEffect(() => {
    void loadLines();
  }, [uuid]);

  // `lang` is a new object on every language or text-override change.
  useEffect(() => {
    const { scenes, nodes } = trayEntries(lines);
    setTrayLines(scenes, nodes);
  }, [lines, lang]);

  const scenes = scenesOf(lines);
  const manual = manualLinesOf(lines, scenes);
  const body = listBody({ lines, loading, loaded, error, notice, signedIn: uuid !== '' });
  const set = useLinePanel.setState;

  return (
    <section className="zorv-panel relative mt-6 p-5 text-left" data-testid="line-list">
      <PanelScrews />
      <div className="flex items-center justify-between gap-2">
        <span className="zorv-label">{t(LINE_TEXT.heading)}</span>
        <div className="flex gap-2">
          <Button
            look="well"
            size="xs"
            className="disabled:opacity-60"
            data-testid="lines-test"
            disabled={testing}
            onClick={() => void testLatency()}
          >
            {t(testing ? LINE_TEXT.testing : LINE_TEXT.testLatency)}
          </Button>
          <Button
            look="well"
            size="xs"
            className="disabled:opacity-60"
            data-testid="lines-refresh"
            disabled={loading}
            onClick={() => void loadLines()}
          >
            {t(loading ? LINE_TEXT.refreshing : LINE_TEXT.refresh)}
          </Button>
        </div>
      </div>

      {offline && (
        <p className="mt-2 text-xs text-amber-400" data-testid="lines-offline">
          {t(LINE_TEXT.offline)}
        </p>
      )}
      {rescueTag && selectedTag !== AUTO_TAG && (
        <p className="mt-2 text-xs text-amber-400" data-testid="lines-rescued">
          {t(LINE_TEXT.rescued)}
        </p>
      )}
      {error && (
        <div
          className="mt-3 whitespace-pre-line rounded-lg border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-300"
          data-testid="lines-error"
        >
          {error}
        </div>
      )}
      {body === 'loading' && (
        <p className="mt-3 text-sm text-slate-400" data-testid="lines-loading">
          {t(T.loading)}
        </p>
      )}
      {body === 'notice' && notice && <NoticeCard notice={notice} />}
      {body === 'empty' && (
        <p className="mt-3 text-sm text-slate-400" data-testid="lines-empty">
          {t(LINE_TEXT.empty)}
        </p>
      )}

      {body === 'lines' && (
        <div className="mt-3 grid grid-cols-2 gap-2">
          {scenes.map((s) => (
            <SceneCard key={s.tag} scene={s} chosen={s.tag === selectedTag} disabled={switching !== null} />
          ))}
          <AiCard onOpen={() => set({ aiOpen: true })} />
        </div>
      )}

      {manual.length > 0 && (
        <button
          type="button"
          className="mt-3 w-full text-center text-xs text-slate-400 hover:text-slate-200"
          data-testid="lines-expand"
          aria-expanded={expanded}
          onClick={() => set({ expanded: !expanded })}
        >
          {t(expanded ? LINE_TEXT.hideManual : LINE_TEXT.showManual)}
        </button>
      )}
      {manual.length > 0 && expanded && (
        <div className="mt-2 flex flex-col gap-1.5">
          {manual.map((e, i) => (
            <LineButton key={`${i}:${e.tag}`} entry={e} chosen={e.tag === selectedTag} switching={switching} />
          ))}
        </div>
      )}

      {aiOpen && <AiDialog onClose={() => set({ aiOpen: false })} />}
    </section>
  );
}
