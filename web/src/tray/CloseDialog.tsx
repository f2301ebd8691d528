import { exitApp, hideToTray } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { T } from '../i18n/texts';
import { useEscape } from '../lib/useEscape';
import { getSession } from '../session/store';
import { PanelScrews } from '../ui/PanelScrews';

// Asked on the home screen when closeAction is null, or when no tray shows
// the icon. `remember` lives with the home screen, so unticking it holds for
// later dialogs while it stays shown. Without a tray the first choice
// minimises (the shell minimises instead of hiding) and nothing is remembered:
// a stored choice would either strand the window or never apply.
export function CloseDialog({
  trayShown = true,
  remember,
  onRememberChange,
  onClose,
}: {
  trayShown?: boolean;
  remember: boolean;
  onRememberChange: (v: boolean) => void;
  onClose: () => void;
}) {
  const t = useTranslate();
  useEscape(true, onClose);
  const choose = (choice: 'minimize' | 'exit') => {
    if (remember && trayShown) getSession().setCloseAction(choice);
    onClose();
    (choice === 'exit' ? exitApp() : hideToTray()).catch(() => {});
  };
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 backdrop-blur-sm"
      onClick={onClose}
      data-testid="close-dialog"
      data-tray={trayShown ? 'shown' : 'none'}
    >
      <div className="zorv-panel relative w-full max-w-md p-6" onClick={(e) => e.stopPropagation()}>
        <PanelScrews />
        <h2 className="text-lg font-semibold">{t(T.closeTitle)}</h2>
        <p className="mt-2 text-sm text-slate-400">{t(trayShown ? T.closeIntro : T.closeNoTrayIntro)}</p>
        <button
          type="button"
          className="zorv-btn mt-4 w-full rounded-xl px-4 py-3 text-left text-white"
          onClick={() => choose('minimize')}
        >
          <div className="font-medium">{t(trayShown ? T.closeMinimizeChoice : T.closeNoTrayMinimizeChoice)}</div>
          <div className="text-xs opacity-80">{t(trayShown ? T.closeMinimizeHint : T.closeNoTrayMinimizeHint)}</div>
        </button>
        <button type="button" className="zorv-well mt-3 w-full px-4 py-3 text-left" onClick={() => choose('exit')}>
          <div className="font-medium">{t(T.closeExitChoice)}</div>
          <div className="text-xs text-slate-400">{t(T.closeExitHint)}</div>
        </button>
        {trayShown && (
          <label className="mt-4 flex items-center gap-2 text-sm text-slate-300">
            <input type="checkbox" checked={remember} onChange={(e) => onRememberChange(e.target.checked)} />
            {t(T.closeRemember)}
          </label>
        )}
      </div>
    </div>
  );
}
