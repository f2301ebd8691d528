import type { ReactNode } from 'react';
import { useEscape } from '../lib/useEscape';

// The dark, blurred layer every dialog lies on: level 50, or 60 for a dialog
// opened from another one. `onOutside` runs for a click on the veil itself,
// never for a click inside the panel. Escape closes the topmost dialog:
// `onEscape`, else `onOutside`.
export function Veil({
  layer = 50,
  onOutside,
  onEscape,
  testId,
  children,
}: {
  layer?: 50 | 60;
  onOutside?: () => void;
  onEscape?: () => void;
  testId?: string;
  children: ReactNode;
}) {
  useEscape(true, onEscape ?? onOutside);
  return (
    <div
      className={`fixed inset-0 ${layer === 60 ? 'z-[60]' : 'z-50'} flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm`}
      data-testid={testId}
      onClick={(e) => {
        if (e.target === e.currentTarget) onOutside?.();
      }}
    >
      {children}
    </div>
  );
}

export function CloseMark({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className="rounded-md px-2 py-1 text-slate-400 hover:bg-white/5 hover:text-slate-200"
      onClick={onClick}
    >
      ✕
    </button>
  );
}
