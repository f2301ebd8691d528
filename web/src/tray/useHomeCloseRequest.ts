import { useState } from 'react';
import { exitApp, hideToTray, trayShown } from '../api/commands';
import { useNativeEvent } from '../lib/useNativeEvent';
import { useSession } from '../session/store';

// Whether a tray shows the icon, so a hidden window can be called back; an
// unanswered question counts as no tray, the side that never strands the window.
export function askTrayShown(): Promise<boolean> {
  return trayShown().then(
    (v) => v === true,
    () => false,
  );
}

// The home screen's answer to a close request: the stored choice, or the
// close dialog when there is none. A stored "keep in the tray" holds only
// while a tray is shown; without one the dialog offers minimising or exit.
export function useHomeCloseRequest() {
  const closeAction = useSession((s) => s.closeAction);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [trayShown, setTrayShown] = useState(true);
  const [remember, setRemember] = useState(true);
  useNativeEvent(
    'close-requested',
    true,
    () => {
      if (closeAction === 'exit') {
        exitApp().catch(() => {});
        return;
      }
      void askTrayShown().then((shown) => {
        if (shown && closeAction === 'minimize') {
          hideToTray().catch(() => {});
          return;
        }
        setTrayShown(shown);
        setDialogOpen(true);
      });
    },
    [closeAction],
  );
  return { dialogOpen, closeDialog: () => setDialogOpen(false), trayShown, remember, setRemember };
}
