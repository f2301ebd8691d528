import { useEffect, useRef } from 'react';

// Escape closes the topmost dialog only: every open dialog (or popover) puts
// its close on one stack, the last opened on top, and a single key handler
// calls that one.
const stack: { close: () => void }[] = [];

function onKey(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  e.preventDefault();
  top.close();
}

export function useEscape(active: boolean, close: (() => void) | undefined): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!active) return;
    const entry = { close: () => latest.current?.() };
    stack.push(entry);
    if (stack.length === 1) window.addEventListener('keydown', onKey);
    return () => {
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0) window.removeEventListener('keydown', onKey);
    };
  }, [active]);
}
