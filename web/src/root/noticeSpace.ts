import { useLayoutEffect, type RefObject } from 'react';

// While nobody is signed in the update notice lives in a layer fixed over the
// top of the window, and its height follows its state (nothing, one line,
// release notes, a progress bar) and the window's width. The signed-out
// screens keep that much room free above their panel, so the notice never
// covers the panel's top: the layer's bottom edge is published here, unset
// (read as 0px) while the layer is empty.
export const NOTICE_SPACE = '--notice-space';

export function useNoticeSpace(layer: RefObject<HTMLElement | null>, active: boolean): void {
  useLayoutEffect(() => {
    const el = layer.current;
    if (!active || !el) return;
    const root = document.documentElement;
    const measure = () => {
      const box = el.getBoundingClientRect();
      const space = box.height > 0 ? `${Math.ceil(box.bottom)}px` : '';
      // Setting the root's property restyles the whole page, so only a change is set.
      if (root.style.getPropertyValue(NOTICE_SPACE) === space) return;
      if (space) root.style.setProperty(NOTICE_SPACE, space);
      else root.style.removeProperty(NOTICE_SPACE);
    };
    const clear = () => root.style.removeProperty(NOTICE_SPACE);
    if (typeof ResizeObserver !== 'function') {
      measure();
      return clear;
    }
    // The observer measures after each layout, the first one included, and
    // before that frame is painted. Measured here, in the commit, the start
    // screen would be laid out once before its first frame only for this.
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => {
      observer.disconnect();
      clear();
    };
  }, [layer, active]);
}
