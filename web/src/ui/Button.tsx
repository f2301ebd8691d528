// The page's buttons in their few looks, so a screen says which one it means
// rather than spelling out its classes. `className` adds placement (margins,
// width in a row), never another look.
import type { ButtonHTMLAttributes } from 'react';

export type ButtonLook =
  /** the brand gradient: the screen's main action */
  | 'brand'
  /** the red gradient: an action that takes something away */
  | 'danger'
  /** a sunken well: a second action beside a main one */
  | 'well'
  /** a quiet red tint: a small destructive action in a list */
  | 'tint'
  /** text in the brand colour */
  | 'link'
  /** grey text that lightens on hover */
  | 'quiet';

export type ButtonSize = 'xs' | 'sm' | 'md' | 'lg' | 'block';

const LOOK: Record<ButtonLook, string> = {
  brand: 'zorv-btn text-white',
  danger: 'zorv-btn-danger text-white',
  well: 'zorv-well',
  tint: 'bg-red-500/10 font-medium text-red-400 hover:bg-red-500/20 disabled:opacity-50',
  link: 'text-brand-400 hover:text-[#7ccdff]',
  quiet: 'text-slate-400 hover:text-slate-200',
};

// Text looks carry no box; the boxed ones take their padding from the size.
const BOXED: Record<ButtonLook, boolean> = {
  brand: true,
  danger: true,
  well: true,
  tint: true,
  link: false,
  quiet: false,
};
const SIZE: Record<ButtonSize, string> = {
  xs: 'rounded-lg px-2.5 py-1 text-xs',
  sm: 'rounded-lg px-3 py-1.5 text-sm',
  md: 'rounded-lg px-4 py-1.5 text-sm',
  lg: 'rounded-xl px-4 py-2 text-sm',
  block: 'w-full rounded-xl py-2.5 text-sm font-semibold',
};
const TEXT_SIZE: Record<ButtonSize, string> = {
  xs: 'text-xs',
  sm: 'text-xs',
  md: 'text-sm',
  lg: 'text-sm',
  block: 'w-full text-sm',
};

export function buttonClass(look: ButtonLook, size: ButtonSize = 'md', extra = ''): string {
  const shape = BOXED[look] ? SIZE[size] : TEXT_SIZE[size];
  return [LOOK[look], shape, extra].filter((c) => c !== '').join(' ');
}

type Props = ButtonHTMLAttributes<HTMLButtonElement> & { look: ButtonLook; size?: ButtonSize };

export function Button({ look, size = 'md', className = '', type = 'button', ...rest }: Props) {
  return <button type={type} className={buttonClass(look, size, className)} {...rest} />;
}
