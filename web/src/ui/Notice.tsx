// A boxed message inside a panel: a failure, a success, a warning, or a
// piece of advice. Failures are announced (role "alert") as soon as they show.
import type { HTMLAttributes, ReactNode } from 'react';

export type NoticeTone = 'error' | 'success' | 'warn' | 'advice';

const TONE: Record<NoticeTone, string> = {
  error: 'border-red-500/30 bg-red-500/10 text-red-300',
  success: 'border-emerald-500/30 bg-emerald-500/10 text-emerald-100',
  warn: 'border-amber-500/30 bg-amber-500/10 text-amber-100',
  advice: 'border-brand-500/30 bg-brand-500/10',
};

// A report or an answer sits roomy; a line under a form field sits snug.
const PAD = { roomy: 'px-4 py-3', snug: 'px-3.5 py-2.5' } as const;

type Props = Omit<HTMLAttributes<HTMLDivElement>, 'role'> & {
  tone: NoticeTone;
  pad?: keyof typeof PAD;
  testId?: string;
  children: ReactNode;
};

export function Notice({ tone, pad = 'roomy', testId, className = '', children, ...rest }: Props) {
  return (
    <div
      className={`rounded-xl border ${PAD[pad]} text-sm ${TONE[tone]} ${className}`.trim()}
      role={tone === 'error' ? 'alert' : undefined}
      data-testid={testId}
      {...rest}
    >
      {children}
    </div>
  );
}
