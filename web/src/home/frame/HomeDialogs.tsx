// The dialogs the home screen owns, opened by anyone through openHomeDialog.
// Their code is fetched when one first opens: the home screen's first frame
// does not wait for it.
import { later } from '../../lib/later';
import { closeHomeDialog, useHomeDialog } from '../state';

const FaqDialog = later(() => import('./FaqDialog').then((m) => m.FaqDialog));
const LogViewer = later(() => import('./LogViewer').then((m) => m.LogViewer));
const OperatorFrame = later(() => import('./OperatorFrame').then((m) => m.OperatorFrame));

export function HomeDialogs() {
  const { open, page } = useHomeDialog();
  if (open === 'logs') return <LogViewer close={closeHomeDialog} />;
  if (open === 'faq') return <FaqDialog close={closeHomeDialog} />;
  if (open === 'operator') return <OperatorFrame key={page ?? ''} pageKey={page} close={closeHomeDialog} />;
  return null;
}
