// A free-text message to the operator's support, with the findings of the
// last network check attached, and the way into the user community. What it
// does is in supportMessage.ts; this is how it looks.
import { lastDiagnosis } from '../api/commands';
import {
  communityJoinUrl,
  communityUrl,
  supportChatHandle,
  supportChatUrl,
  supportEmail,
} from '../config/clientConfig';
import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Notice } from '../ui/Notice';
import { openLink } from './openLink';
import { SUPPORT_TEXT_LIMIT } from './report';
import { supportMessage } from './supportMessage';
import { SUPPORT_TEXT } from './texts';

export function SupportDialog({ close }: { close: () => void }) {
  const t = useTranslate();
  const [{ text, status, joining }, support] = useScreenModel(supportMessage);
  const sending = status.kind === 'sending';
  const rewardUrl = communityJoinUrl();

  return (
    <Dialog
      title={t(SUPPORT_TEXT.supportTitle)}
      closeLabel={t(SUPPORT_TEXT.close)}
      onClose={close}
      onEscape={close}
      layer={60}
      testId="support-dialog"
    >
      <textarea
        className="zorv-input mt-4 w-full resize-none rounded-xl px-3 py-2 text-sm"
        rows={5}
        maxLength={SUPPORT_TEXT_LIMIT}
        placeholder={t(SUPPORT_TEXT.supportPlaceholder)}
        value={text}
        disabled={sending}
        onChange={(e) => support.type(e.target.value)}
        // Enter starts a new line of the message; Ctrl+Enter sends it.
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && support.canSend()) {
            e.preventDefault();
            void support.send();
          }
        }}
      />
      <div className="mt-1 flex items-center justify-between text-xs text-slate-500">
        <span data-testid="attached">{lastDiagnosis ? t(SUPPORT_TEXT.supportAttached) : ''}</span>
        <span data-testid="count">
          {text.length}/{SUPPORT_TEXT_LIMIT}
        </span>
      </div>
      <Button
        look="brand"
        size="block"
        className="mt-3"
        disabled={!support.canSend()}
        onClick={() => void support.send()}
      >
        {t(sending ? SUPPORT_TEXT.sending : SUPPORT_TEXT.send)}
      </Button>

      {status.kind === 'replied' && (
        <Notice tone="success" className="mt-3" testId="support-status" data-status="replied">
          <p className="whitespace-pre-line leading-relaxed">
            {status.reply.reply !== '' ? status.reply.reply : t(SUPPORT_TEXT.replyReceived)}
          </p>
          {status.reply.escalated && <p className="mt-2 text-emerald-300">{t(SUPPORT_TEXT.replyEscalated)}</p>}
        </Notice>
      )}
      {status.kind === 'throttled' && (
        <p className="mt-3 text-sm text-amber-300" data-testid="support-status" data-status="throttled">
          {t(SUPPORT_TEXT.sendThrottled)}
        </p>
      )}
      {status.kind === 'failed' && (
        <Notice tone="warn" className="mt-3" testId="support-status" data-status="failed">
          <p>{t(status.network ? SUPPORT_TEXT.sendFailedNetwork : SUPPORT_TEXT.sendFailed)}</p>
          <Button look="link" className="mt-2 underline" onClick={() => openLink(supportChatUrl())}>
            {t(SUPPORT_TEXT.telegramSupport, supportChatHandle())}
          </Button>
          <p className="mt-1 select-text text-slate-300">{t(SUPPORT_TEXT.emailLine, supportEmail())}</p>
        </Notice>
      )}

      <hr className="my-5 border-white/10" />
      <h3 className="text-sm font-semibold">{t(SUPPORT_TEXT.joinGroupTitle)}</h3>
      <p className="mt-1 text-xs leading-relaxed text-slate-400">{t(SUPPORT_TEXT.joinGroupLine)}</p>
      <div className="mt-3 flex gap-3">
        <Button
          look="well"
          size="lg"
          className="text-slate-100 hover:text-white"
          onClick={() => openLink(communityUrl())}
        >
          {t(SUPPORT_TEXT.join)}
        </Button>
        {rewardUrl !== '' && (
          <Button look="brand" size="lg" disabled={joining} onClick={() => void support.joinWithReward()}>
            {t(SUPPORT_TEXT.joinReward)}
          </Button>
        )}
      </div>
    </Dialog>
  );
}
