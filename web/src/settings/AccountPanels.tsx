// The account's address and the interface language: two panels with no
// state of their own.
import { useLang } from '../i18n';
import { useTranslate } from '../i18n/useTranslate';
import { useSession } from '../session/store';
import { S as SIGNIN_TEXT } from '../signin/texts';
import { Panel } from './Panel';
import { SETTINGS_TEXT } from './texts';

export function AccountPanel() {
  const t = useTranslate();
  const email = useSession((s) => s.user?.email);
  return (
    <Panel caption={t(SETTINGS_TEXT.account)} testId="panel-account">
      <p className="text-sm text-slate-400">
        {t(SIGNIN_TEXT.email)}{' '}
        <span className="text-slate-100" data-testid="account-email">
          {typeof email === 'string' && email !== '' ? email : '—'}
        </span>
      </p>
    </Panel>
  );
}

export function LanguagePanel() {
  const t = useTranslate();
  const { lang, setLang } = useLang();
  const choice = (code: 'zh' | 'en', label: string) => (
    <button
      type="button"
      className={
        lang === code
          ? 'flex-1 rounded-xl bg-brand-500/15 py-2.5 text-sm font-semibold text-brand-200 ring-1 ring-brand-400/60'
          : 'zorv-well flex-1 rounded-xl py-2.5 text-sm text-slate-300 hover:text-slate-100'
      }
      aria-pressed={lang === code}
      onClick={() => setLang(code)}
    >
      {label}
    </button>
  );
  return (
    <Panel caption={t(SETTINGS_TEXT.language)} testId="panel-language">
      <p className="-mt-2 mb-3 text-xs text-slate-500">Language</p>
      <div className="flex gap-3">
        {choice('zh', '中文')}
        {choice('en', 'English')}
      </div>
    </Panel>
  );
}
