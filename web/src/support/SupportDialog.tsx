// A free-text message to the operator's support, with the findings of the
// last network check attached, and the way into the user community.
import { useEffect, useRef, useState } from 'react';
import { fetchCommunityJoinUrl, lastDiagnosis, sendSupportMessage, type SupportReply } from '../api/commands';
import { errorStatus, isLoginServerUnreachable } from '../api/errors';
import { communityJoinUrl, communityUrl, supportChatHandle, supportChatUrl, supportEmail } from '../config/clientConfig';
import { useTranslate } from '../i18n/useTranslate';
import { PanelScrews } from '../ui/PanelScrews';
import { openLink } from './openLink';
import { JOIN_LINK_WAIT_MS, SUPPORT_TEXT_LIMIT } from './report';
import { S } from './texts';
import { CloseMark, Veil } from './Veil';

type Status =
  | { kind: 'idle' }
  | { kind: 'sending' }
  | { kind: 'replied'; reply: SupportReply }
  | { kind: 'throttled' }
  | { kind: 'failed'; network: boolean };

export function SupportDialog({ close }: { close: () => void }) {
  const t = useTranslate();
  const [text, setText] = useState('');
  const [status, setStatus] = useState<Status>({ kind: 'idle' });
  const [joining, setJoining] = useState(false);
  const mounted = useRef(false);
  const sendingRef = useRef(false);
  const joiningRef = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const sending = status.kind === 'sending';
  const canSend = !sending && text.trim() !== '';

  const send = async () => {
    const body = text.trim();
    if (body === '' || sendingRef.current) return;
    sendingRef.current = true;
    setStatus({ kind: 'sending' });
    try {
      const reply = await sendSupportMessage(body.slice(0, SUPPORT_TEXT_LIMIT), lastDiagnosis ?? null);
      if (!mounted.current) return;
      setStatus({ kind: 'replied', reply });
      setText('');
    } catch (e) {
      if (!mounted.current) return;
      // the typed text stays in the field so that nothing is lost
      setStatus(errorStatus(e) === 429 ? { kind: 'throttled' } : { kind: 'failed', network: isLoginServerUnreachable(e) });
    } finally {
      sendingRef.current = false;
    }
  };

  const joinWithReward = async () => {
    if (joiningRef.current) return;
    joiningRef.current = true;
    setJoining(true);
    let url: string | null = null;
    try {
      url = await Promise.race([
        fetchCommunityJoinUrl(),
        new Promise<null>((resolve) => setTimeout(() => resolve(null), JOIN_LINK_WAIT_MS)),
      ]);
    } catch {
      url = null;
    }
    openLink(url ?? communityJoinUrl());
    joiningRef.current = false;
    if (mounted.current) setJoining(false);
  };

  const rewardUrl = communityJoinUrl();

  return (
    <Veil layer={60} onEscape={close} testId="support-dialog">
      <section role="dialog" aria-modal="true" aria-label={t(S.supportTitle)} className="zorv-panel app-scroll relative max-h-[85vh] w-full max-w-[32rem] overflow-y-auto p-6">
        <PanelScrews />
        <header className="flex items-center justify-between">
          <h2 className="text-lg font-semibold">{t(S.supportTitle)}</h2>
          <CloseMark label={t(S.close)} onClick={close} />
        </header>

        <textarea
          className="zorv-input mt-4 w-full resize-none rounded-xl px-3 py-2 text-sm"
          rows={5}
          maxLength={SUPPORT_TEXT_LIMIT}
          placeholder={t(S.supportPlaceholder)}
          value={text}
          disabled={sending}
          onChange={(e) => setText(e.target.value.slice(0, SUPPORT_TEXT_LIMIT))}
          // Enter starts a new line of the message; Ctrl+Enter sends it.
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && canSend) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div className="mt-1 flex items-center justify-between text-xs text-slate-500">
          <span data-testid="attached">{lastDiagnosis ? t(S.supportAttached) : ''}</span>
          <span data-testid="count">
            {text.length}/{SUPPORT_TEXT_LIMIT}
          </span>
        </div>
        <button
          type="button"
          className="zorv-btn mt-3 w-full rounded-xl py-2.5 text-sm font-medium text-white"
          disabled={!canSend}
          onClick={() => void send()}
        >
          {t(sending ? S.sending : S.send)}
        </button>

        {status.kind === 'replied' && (
          <div className="mt-3 rounded-xl border border-emerald-500/30 bg-emerald-500/10 px-4 py-3 text-sm text-emerald-100" data-testid="support-status" data-status="replied">
            <p className="whitespace-pre-line leading-relaxed">{status.reply.reply !== '' ? status.reply.reply : t(S.replyReceived)}</p>
            {status.reply.escalated && <p className="mt-2 text-emerald-300">{t(S.replyEscalated)}</p>}
          </div>
        )}
        {status.kind === 'throttled' && (
          <p className="mt-3 text-sm text-amber-300" data-testid="support-status" data-status="throttled">
            {t(S.sendThrottled)}
          </p>
        )}
        {status.kind === 'failed' && (
          <div className="mt-3 rounded-xl border border-amber-500/30 bg-amber-500/10 px-4 py-3 text-sm text-amber-100" data-testid="support-status" data-status="failed">
            <p>{t(status.network ? S.sendFailedNetwork : S.sendFailed)}</p>
            <button type="button" className="mt-2 text-brand-400 underline hover:text-[#7ccdff]" onClick={() => openLink(supportChatUrl())}>
              {t(S.telegramSupport, supportChatHandle())}
            </button>
            <p className="mt-1 select-text text-slate-300">{t(S.emailLine, supportEmail())}</p>
          </div>
        )}

        <hr className="my-5 border-white/10" />
        <h3 className="text-sm font-semibold">{t(S.joinGroupTitle)}</h3>
        <p className="mt-1 text-xs leading-relaxed text-slate-400">{t(S.joinGroupLine)}</p>
        <div className="mt-3 flex gap-3">
          <button type="button" className="zorv-well px-4 py-2 text-sm text-slate-100 hover:text-white" onClick={() => openLink(communityUrl())}>
            {t(S.join)}
          </button>
          {rewardUrl !== '' && (
            <button type="button" className="zorv-btn rounded-xl px-4 py-2 text-sm text-white" disabled={joining} onClick={() => void joinWithReward()}>
              {t(S.joinReward)}
            </button>
          )}
        </div>
      </section>
    </Veil>
  );
}
