import { useState } from 'react';
import { invoke } from '../bridge';
import { useNativeEvent } from '../lib/useNativeEvent';
import { useSession } from '../session/store';

// The home screen's answer to a close request: the stored choice, or the
// close dialog when there is none.
export function useHomeCloseRequest() {
  const closeAction = useSession((s) => s.closeAction);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [remember, setRemember] = useState(true);
  useNativeEvent('close-requested', true, () => {
    if (closeAction === 'exit') invoke('cmd_exit_app').catch(() => {});
    else if (closeAction === 'minimize') invoke('cmd_hide_to_tray').catch(() => {});
    else setDialogOpen(true);
  }, [closeAction]);
  return { dialogOpen, closeDialog: () => setDialogOpen(false), remember, setRemember };
}
