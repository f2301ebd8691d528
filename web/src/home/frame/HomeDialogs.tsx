// The dialogs the home screen owns, opened by anyone through openHomeDialog.
import { closeHomeDialog, useHomeDialog } from '../state';
import { FaqDialog } from './FaqDialog';
import { LogViewer } from './LogViewer';
import { OperatorFrame } from './OperatorFrame';

export function HomeDialogs() {
  const { open, page } = useHomeDialog();
  if (open === 'logs') return <LogViewer close={closeHomeDialog} />;
  if (open === 'faq') return <FaqDialog close={closeHomeDialog} />;
  if (open === 'operator') return <OperatorFrame key={page ?? ''} pageKey={page} close={closeHomeDialog} />;
  return null;
}
