// The second factor's panel: setting it up (a key from the control plane,
// confirmed with a code from the authenticator), turning it off (a code
// first), and the badge, which follows the profile read afresh after each
// change.
import { disable2fa, enable2fa, fetchProfile, setup2fa } from '../api/commands';
import { isPlainObject } from '../lib/storage';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { getSession } from '../session/store';
import { codeDigits } from '../signin/failure';
import { settingsErrorText } from './format';

export const TOTP_LENGTH = 6;

export type SetupAnswer = { otpauth_url: string; secret: string };
export type TwoFactorView = 'idle' | 'setting' | 'disabling';

export interface TwoFactorState {
  view: TwoFactorView;
  setup: SetupAnswer | null;
  code: string;
  busy: boolean;
  error?: string;
}

export interface TwoFactorModel extends ScreenModel<TwoFactorState> {
  /** What the field takes: digits only, whatever was typed or pasted. */
  typeCode(text: string): void;
  canConfirm(): boolean;
  startSetup(): Promise<void>;
  startDisabling(): void;
  /** Sends the code: turns the second factor on (true) or off (false). */
  confirm(turnOn: boolean): Promise<void>;
  cancel(): void;
}

// A failed read leaves the badge as it was; a read that comes back after a
// sign-out or a change of account is not stored.
async function refreshProfile(): Promise<void> {
  const token = getSession().accessToken;
  try {
    const profile = await fetchProfile();
    if (getSession().accessToken === token) getSession().setUser(profile);
  } catch {
    // badge unchanged
  }
}

export function twoFactorPanel(): TwoFactorModel {
  const idle = (): TwoFactorState => ({ view: 'idle', setup: null, code: '', busy: false, error: undefined });
  const m = screenModel(idle);
  return {
    ...m,
    typeCode: (text) => m.set({ code: codeDigits(text) }),
    canConfirm: () => !m.get().busy && m.get().code.length === TOTP_LENGTH,
    async startSetup() {
      const set = m.setterFor(m.scope());
      await m.oneAtATime('request', async () => {
        set({ error: undefined, busy: true });
        try {
          const a = await setup2fa();
          const r = isPlainObject(a) ? a : {};
          set({
            setup: { otpauth_url: String(r.otpauth_url ?? ''), secret: String(r.secret ?? '') },
            view: 'setting',
            code: '',
          });
        } catch (e) {
          set({ error: settingsErrorText(e) });
        } finally {
          set({ busy: false });
        }
      });
    },
    startDisabling: () => m.set({ view: 'disabling', code: '', error: undefined }),
    async confirm(turnOn) {
      const code = m.get().code;
      const set = m.setterFor(m.scope());
      await m.oneAtATime('request', async () => {
        set({ error: undefined, busy: true });
        try {
          await (turnOn ? enable2fa(code) : disable2fa(code));
          await refreshProfile();
          set({ view: 'idle', setup: null, code: '' });
        } catch (e) {
          set({ error: settingsErrorText(e) });
        } finally {
          set({ busy: false });
        }
      });
    },
    cancel: () => m.set({ view: 'idle', setup: null, code: '', error: undefined }),
  };
}
