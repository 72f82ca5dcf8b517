// Where keyboard focus goes when the control that held it is taken away or redrawn.

// True when no control holds the focus: it fell back to the document body, as it does when the
// focused button is disabled or removed.
export function focusIsLost(doc: Document = document): boolean {
  const active = doc.activeElement;
  return active === null || active === doc.body || active === doc.documentElement || !active.isConnected;
}

// True when the focus is inside `container` or lost.
export function focusIsWithinOrLost(container: Element | null, doc: Document = document): boolean {
  return focusIsLost(doc) || (container !== null && container.contains(doc.activeElement));
}

// Moves the focus to `target` without scrolling the page, when the target can take it.
export function moveFocus(target: HTMLElement | null): boolean {
  if (!target || !target.isConnected || (target as HTMLButtonElement).disabled) return false;
  target.focus({ preventScroll: true });
  return target.ownerDocument.activeElement === target;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// What a closing pop-up gives the focus back to: the control that opened it, remembered with the
// elements around it when it opened.
export interface FocusOrigin {
  opener: HTMLElement | null;
  around: HTMLElement[];
}

export function rememberFocus(doc: Document = document): FocusOrigin {
  const active = doc.activeElement;
  const opener = active instanceof HTMLElement && active !== doc.body ? active : null;
  const around: HTMLElement[] = [];
  for (let el = opener?.parentElement ?? null; el && el !== doc.body; el = el.parentElement) around.push(el);
  return { opener, around };
}

// Gives the focus back to the opener. An opener that is hidden now (a row's action shown only while
// the row has the focus) or gone (the row was deleted) hands it to the nearest shown control around
// where it was; an opener revealed by that focus takes it back. Resolves to the element focused.
export function restoreFocus(origin: FocusOrigin): HTMLElement | null {
  const { opener, around } = origin;
  if (moveFocus(opener)) return opener;
  for (const container of around) {
    if (!container.isConnected) continue;
    // A hidden control refuses the focus; the first that takes it is the nearest shown one.
    const nearest = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].find((el) => el !== opener && moveFocus(el));
    if (!nearest) continue;
    return moveFocus(opener) ? opener : nearest;
  }
  return null;
}

// The heading of the page in `main` (its first h1), made focusable by script only; else `main`.
export function pageHeading(doc: Document = document): HTMLElement | null {
  const main = doc.querySelector<HTMLElement>('main');
  const heading = main?.querySelector<HTMLElement>('h1') ?? null;
  if (heading && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  return heading ?? main;
}

// Moves the focus to the page's heading (see pageHeading); false when there is none to take it.
export function focusPageHeading(doc: Document = document): boolean {
  return moveFocus(pageHeading(doc));
}
