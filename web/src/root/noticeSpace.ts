import { useLayoutEffect, type RefObject } from 'react';

// While nobody is signed in the update notice lives in a layer fixed over the
// top of the window, and its height follows its state (nothing, one line,
// release notes, a progress bar) and the window's width. The signed-out
// screens keep that much room free above their panel, so the notice never
// covers the panel's top: the layer's bottom edge is published here, 0px
// while the layer is empty.
export const NOTICE_SPACE = '--notice-space';

export function useNoticeSpace(layer: RefObject<HTMLElement | null>, active: boolean): void {
  useLayoutEffect(() => {
    const el = layer.current;
    if (!active || !el) return;
    const root = document.documentElement;
    const measure = () => {
      const box = el.getBoundingClientRect();
      root.style.setProperty(NOTICE_SPACE, `${box.height > 0 ? Math.ceil(box.bottom) : 0}px`);
    };
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(NOTICE_SPACE);
    };
  }, [layer, active]);
}
