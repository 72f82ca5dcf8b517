import { useLayoutEffect, useRef, type RefObject } from 'react';
import { useLocation } from 'react-router-dom';
import { focusIsLost, focusPageHeading, moveFocus } from '@/lib/focus';

// How long a page may take to show its heading (a meeting's comes with its data).
export const HEADING_WAIT_MS = 10000;
// How long the heading keeps the focus before the page counts as shown.
const HELD_MS = 1000;

// On a change of page (not the first), the focus goes to the new page's heading, so a screen reader
// says where the user now is and the next Tab goes on from the top of the page. It stays where the
// user or the page put it meanwhile: inside `main` or in a dialog. The ring shows for keyboard users
// only (:focus-visible). Until the new page shows its heading (a meeting's comes with its data), a
// focus the old page's removal dropped rests on `main`, never on the page itself; the first look is
// taken before the new page is drawn.
export function useFocusOnPageChange(mainRef: RefObject<HTMLElement | null>): void {
  const { pathname, search } = useLocation();
  // A meeting opened from another meeting is a new page; other query changes (a tab) are not.
  const page = `${pathname}?${new URLSearchParams(search).get('id') ?? ''}`;
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const deadline = Date.now() + HEADING_WAIT_MS;
    let frame = 0;
    // The heading given the focus, and since when it has kept it: the page shown while the new one
    // loads may be replaced under it, which hands the focus to the next heading.
    let ours: HTMLElement | null = null;
    let heldSince = 0;
    const stop = () => {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      window.removeEventListener('keydown', stop, true);
      window.removeEventListener('pointerdown', stop, true);
    };
    const watch = () => {
      frame = 0;
      const active = document.activeElement;
      const main = mainRef.current;
      if (active?.closest('[role="dialog"], [role="alertdialog"]')) return stop();
      if (ours && active === ours && ours.isConnected) {
        if (Date.now() - heldSince > HELD_MS) return stop();
      } else if (!focusIsLost() && main?.contains(active) && active !== main) {
        // The page put it somewhere of its own.
        return stop();
      } else if (ours && !focusIsLost() && active !== main) {
        // Somewhere else since the heading had it: the user's or the page's doing.
        return stop();
      } else if (main?.querySelector('h1') && focusPageHeading()) {
        ours = document.activeElement as HTMLElement;
        heldSince = Date.now();
      } else if (focusIsLost()) moveFocus(main);
      if (Date.now() < deadline) frame = requestAnimationFrame(watch);
      else {
        if (!ours && focusIsLost()) focusPageHeading();
        stop();
      }
    };
    // What the user does next is theirs: the watch ends with their first key or press.
    window.addEventListener('keydown', stop, true);
    window.addEventListener('pointerdown', stop, true);
    watch();
    return stop;
  }, [page, mainRef]);
}
