import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { S as SIGNIN_TEXT } from '../signin/texts';
import { Button } from '../ui/Button';
import { Notice } from '../ui/Notice';
import { ErrorLine, Panel } from './Panel';
import { passwordForm, type PasswordState } from './password';
import { SETTINGS_TEXT } from './texts';

const fieldClass = 'zorv-input w-full rounded-xl px-3.5 py-2.5 text-sm';
type Field = 'current' | 'next' | 'confirm';
const FIELDS: ReadonlyArray<{ id: string; field: Field; caption: string; autoComplete: string }> = [
  { id: 'pw-current', field: 'current', caption: SETTINGS_TEXT.currentPassword, autoComplete: 'current-password' },
  { id: 'pw-new', field: 'next', caption: SETTINGS_TEXT.newPassword, autoComplete: 'new-password' },
  { id: 'pw-confirm', field: 'confirm', caption: SETTINGS_TEXT.confirmPassword, autoComplete: 'new-password' },
];

export function PasswordPanel() {
  const t = useTranslate();
  const [s, form] = useScreenModel(passwordForm);
  return (
    <Panel caption={t(SETTINGS_TEXT.changePassword)} testId="panel-password">
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          void form.submit();
        }}
      >
        {FIELDS.map((f) => (
          <div key={f.id}>
            <label className="mb-1.5 block text-xs text-slate-400" htmlFor={f.id}>
              {t(f.caption)}
            </label>
            <input
              id={f.id}
              className={fieldClass}
              type="password"
              autoComplete={f.autoComplete}
              value={s[f.field]}
              onChange={(e) => form.set({ [f.field]: e.target.value } as Partial<PasswordState>)}
            />
          </div>
        ))}
        <ErrorLine text={s.error} testId="password-error" />
        {s.done && (
          <Notice tone="success" pad="snug" testId="password-done">
            {t(SETTINGS_TEXT.passwordChanged)}
          </Notice>
        )}
        <Button look="brand" size="block" type="submit" disabled={!form.canSubmit()}>
          {s.busy ? t(SIGNIN_TEXT.submitting) : t(SETTINGS_TEXT.changePassword)}
        </Button>
      </form>
    </Panel>
  );
}
