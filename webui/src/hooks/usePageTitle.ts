import { useEffect } from 'react';
import { DOCUMENT_TITLE } from '@/pages/NotFoundPage';

// The window's title while a page shows, which screen readers announce as the page changes: the
// page's own name before the program's.
export function pageTitle(name: string | null | undefined): string {
  const own = name?.trim();
  return own ? `${own} – ${DOCUMENT_TITLE}` : DOCUMENT_TITLE;
}

// Null leaves the title to what the page shows instead (a missing note's 404 page sets its own).
export function usePageTitle(name: string | null): void {
  useEffect(() => {
    if (name !== null) document.title = pageTitle(name);
  }, [name]);
}
