import { useEffect, type RefObject } from 'react';
import { focusIsWithinOrLost, moveFocus } from '@/lib/focus';

// While `open`, the Escape key calls `close` (for pop-ups that are not modal dialogs). With the focus
// inside `popup` (or nowhere), it goes back to `opener`: the pop-up's controls vanish with it, and
// the focus would otherwise fall to the page.
export function useEscapeToClose(
  open: boolean,
  close: () => void,
  focus?: { opener: RefObject<HTMLElement | null>; popup: RefObject<HTMLElement | null> },
): void {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      const giveBack = focus !== undefined && focusIsWithinOrLost(focus.popup.current);
      close();
      if (giveBack) moveFocus(focus.opener.current);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, close, focus]);
}
