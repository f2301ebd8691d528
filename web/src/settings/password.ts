// The password panel's form: its three fields, the checks made before
// anything is sent (the length first, then that the two new ones agree), and
// the change itself.
import { changePassword } from '../api/commands';
import { translate } from '../i18n';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { settingsErrorText } from './format';
import { SETTINGS_TEXT } from './texts';

export const MIN_PASSWORD_LENGTH = 8;

export interface PasswordState {
  current: string;
  next: string;
  confirm: string;
  busy: boolean;
  error?: string;
  done: boolean;
}

export interface PasswordModel extends ScreenModel<PasswordState> {
  canSubmit(): boolean;
  submit(): Promise<void>;
}

export function passwordForm(): PasswordModel {
  const m = screenModel<PasswordState>(() => ({
    current: '',
    next: '',
    confirm: '',
    busy: false,
    error: undefined,
    done: false,
  }));
  const model: PasswordModel = {
    ...m,
    canSubmit() {
      const s = m.get();
      return !s.busy && s.current !== '' && s.next !== '' && s.confirm !== '';
    },
    async submit() {
      const { current, next, confirm } = m.get();
      const set = m.setterFor(m.scope());
      set({ error: undefined, done: false });
      if (next.length < MIN_PASSWORD_LENGTH) return set({ error: translate(SETTINGS_TEXT.newTooShort) });
      if (next !== confirm) return set({ error: translate(SETTINGS_TEXT.mismatch) });
      await m.oneAtATime('change', async () => {
        set({ busy: true });
        try {
          await changePassword(current, next);
          set({ done: true, current: '', next: '', confirm: '' });
        } catch (e) {
          set({ error: settingsErrorText(e) });
        } finally {
          set({ busy: false });
        }
      });
    },
  };
  return model;
}
