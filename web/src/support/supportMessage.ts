// The support dialog's state: the message being written, what became of the
// last one sent, and the claim of the community reward. One model per
// dialog; a reply that arrives after it was closed changes nothing.
import { fetchCommunityJoinUrl, lastDiagnosis, sendSupportMessage, type SupportReply } from '../api/commands';
import { errorStatus, isLoginServerUnreachable } from '../api/errors';
import { communityJoinUrl } from '../config/clientConfig';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { openLink } from './openLink';
import { JOIN_LINK_WAIT_MS, SUPPORT_TEXT_LIMIT } from './report';

export type SendStatus =
  | { kind: 'idle' }
  | { kind: 'sending' }
  | { kind: 'replied'; reply: SupportReply }
  | { kind: 'throttled' }
  | { kind: 'failed'; network: boolean };

export interface SupportState {
  text: string;
  status: SendStatus;
  joining: boolean;
}

export interface SupportModel extends ScreenModel<SupportState> {
  /** The field's new content, cut at the limit. */
  type(text: string): void;
  canSend(): boolean;
  send(): Promise<void>;
  /** Opens the reward link the control plane names, or the configured one after the wait. */
  joinWithReward(): Promise<void>;
}

export function supportMessage(): SupportModel {
  const m = screenModel<SupportState>(() => ({ text: '', status: { kind: 'idle' }, joining: false }));
  return {
    ...m,
    type: (text) => m.set({ text: text.slice(0, SUPPORT_TEXT_LIMIT) }),
    canSend: () => m.get().status.kind !== 'sending' && m.get().text.trim() !== '',
    async send() {
      const body = m.get().text.trim();
      if (body === '') return;
      const set = m.setterFor(m.scope());
      await m.oneAtATime('send', async () => {
        set({ status: { kind: 'sending' } });
        try {
          const reply = await sendSupportMessage(body.slice(0, SUPPORT_TEXT_LIMIT), lastDiagnosis ?? null);
          set({ status: { kind: 'replied', reply }, text: '' });
        } catch (e) {
          // the typed text stays in the field so that nothing is lost
          set({
            status:
              errorStatus(e) === 429 ? { kind: 'throttled' } : { kind: 'failed', network: isLoginServerUnreachable(e) },
          });
        }
      });
    },
    async joinWithReward() {
      const set = m.setterFor(m.scope());
      await m.oneAtATime('join', async () => {
        set({ joining: true });
        let url: string | null = null;
        try {
          url = await Promise.race([
            fetchCommunityJoinUrl(),
            new Promise<null>((resolve) => setTimeout(() => resolve(null), JOIN_LINK_WAIT_MS)),
          ]);
        } catch {
          url = null;
        }
        // The link opens even when the dialog was closed meanwhile: the user asked for it.
        openLink(url ?? communityJoinUrl());
        set({ joining: false });
      });
    },
  };
}
