// The frame every dialog of the page shares: the veil, a panel with its
// screws, the title (also the dialog's accessible name) and, when the dialog
// has one, the close mark. Escape and a click on the veil behave as Veil says.
import type { ReactNode } from 'react';
import { PanelScrews } from './PanelScrews';
import { CloseMark, Veil } from './Veil';

const WIDTH = {
  // a form or a report that may scroll
  wide: 'app-scroll max-h-[85vh] w-full max-w-[32rem] overflow-y-auto',
  // a short explanation
  narrow: 'w-full max-w-md',
} as const;

export function Dialog({
  title,
  closeLabel,
  onClose,
  onOutside,
  onEscape,
  layer,
  testId,
  width = 'wide',
  children,
}: {
  title: string;
  /** The close mark's name; without it the dialog has no close mark. */
  closeLabel?: string;
  onClose?: () => void;
  onOutside?: () => void;
  onEscape?: () => void;
  layer?: 50 | 60;
  testId: string;
  width?: keyof typeof WIDTH;
  children: ReactNode;
}) {
  return (
    <Veil layer={layer} onOutside={onOutside} onEscape={onEscape} testId={testId}>
      <section role="dialog" aria-modal="true" aria-label={title} className={`zorv-panel relative p-6 ${WIDTH[width]}`}>
        <PanelScrews />
        {closeLabel !== undefined && onClose ? (
          <header className="flex items-center justify-between">
            <h2 className="text-lg font-semibold">{title}</h2>
            <CloseMark label={closeLabel} onClick={onClose} />
          </header>
        ) : (
          <h2 className="text-lg font-semibold">{title}</h2>
        )}
        {children}
      </section>
    </Veil>
  );
}
