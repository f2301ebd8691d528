// The pure pieces of the connect panel: how a connect answer is read, which
// text a failure shows, and how the line and the connected time are written.
import { errorText } from '../../api/errors';
import { supportEmail } from '../../config/clientConfig';
import { translate } from '../../i18n';
import { T } from '../../i18n/texts';
import { isPlainObject } from '../../lib/storage';
import { C } from './texts';

/** The members of a smart or backup connect answer that the screen reads. */
export type ConnectAnswer = {
  connected: boolean;
  stage: string;
  reason: string;
  tag: string | null;
  source: string | null;
  rescuedToAuto: boolean;
  backup: boolean;
};

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);

export function readAnswer(raw: unknown): ConnectAnswer {
  const a = isPlainObject(raw) ? raw : {};
  return {
    connected: a.connected === true,
    stage: text(a.stage),
    reason: text(a.reason),
    tag: textOrNull(a.tag),
    source: textOrNull(a.source),
    rescuedToAuto: a.rescued_to_auto === true,
    backup: a.backup === true,
  };
}

/** The error box text of a smart connect that answered without a connection. */
export function stageText(a: Pick<ConnectAnswer, 'stage' | 'reason'>): string {
  let out: string;
  switch (a.stage) {
    case 'ControlPlaneRejected':
      out = translate(C.stageRejected, a.reason);
      break;
    case 'NoLkgc':
      out = translate(C.stageNoLkgc);
      break;
    case 'LkgcUnusable':
      out = translate(C.stageLkgcUnusable, a.reason);
      break;
    case 'NoNodeReachable':
      out = translate(C.stageNoNode);
      break;
    default:
      out = a.reason;
  }
  // A failure must leave a visible text, even when the answer carried none.
  return out.trim() === '' ? translate(C.errEmpty) : out;
}

// The native side writes its failures in Chinese whatever the page's
// language, so a word matches in its source form as well as translated.
function has(haystack: string, word: string, lower = false): boolean {
  const forms = [word, translate(word)];
  return forms.some((f) => f !== '' && haystack.includes(lower ? f.toLowerCase() : f));
}

/** The error box text of a connect or disconnect call that failed. */
export function failureText(e: unknown, email = supportEmail()): string {
  const t = errorText(e)
    .replace(/^\s*error:\s*/i, '')
    .trim();
  const lower = t.toLowerCase();
  if (has(t, C.wordVerify)) return translate(C.errVerify);
  if (has(t, C.wordPort) && has(t, C.wordTaken)) return t;
  if (has(lower, C.wordConnect, true) || has(lower, C.wordRefused, true) || has(t, C.wordCannotConnect)) {
    return translate(C.errUnreachable, email);
  }
  if (has(lower, C.wordTimeout, true) || has(t, C.wordTimeoutZh)) return translate(C.errTimeout);
  if (has(t, C.wordSubscription) || has(t, C.word403) || has(t, C.wordExpired)) return translate(C.stageRejected, t);
  if (has(lower, C.wordSingbox, true) || has(lower, C.wordSingDashBox, true)) return translate(C.errCore, t, email);
  if (t === '') return translate(C.errEmpty);
  return t;
}

/** hh:mm:ss with at least two digits each; hours are not wrapped at a day. */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

/** Whole seconds of the running connection by the screen's clock; 0 when not connected. */
export function connectedSeconds(connected: boolean, connectedAt: number | null, clock: number): number {
  if (!connected || typeof connectedAt !== 'number') return 0;
  return Math.max(0, Math.floor((clock - connectedAt) / 1000));
}

/** The chosen line as the panel names it: its first word (a flag) left off. */
export function lineLabel(selectedTag: string): string {
  if (selectedTag === 'auto') return translate(T.autoFastest);
  const blank = selectedTag.indexOf(' ');
  return blank < 0 ? selectedTag : selectedTag.slice(blank + 1);
}
