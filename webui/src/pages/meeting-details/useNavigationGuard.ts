// Keeps unsaved summary edits from being lost: the browser's unload, back and forward, link clicks
// and the main window's close request all ask the unsaved-changes guard first.
import { useEffect } from 'react';
import { appService } from '@/services/appService';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';

// `isUnsaved` must keep its identity: the handlers are installed once per mount.
export function useNavigationGuard(isUnsaved: () => boolean, inShell: boolean = appService.isWindowShell()): void {
  useEffect(() => {
    // The page's own address and history entry, put back when a back step is refused.
    const guardedUrl = window.location.href;
    const guardedState: unknown = window.history.state;

    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (!isUnsaved()) return;
      e.preventDefault();
      e.returnValue = '';
    };

    const onPopState = (e: PopStateEvent) => {
      if (!unsavedChangesGuard.hasUnsavedChanges() || unsavedChangesGuard.confirmLeave()) return;
      e.stopImmediatePropagation();
      window.history.pushState(guardedState, '', guardedUrl);
    };

    const onClick = (e: MouseEvent) => {
      const link = (e.target as Element | null)?.closest?.('a[href]') as HTMLAnchorElement | null;
      if (!link) return;
      if (link.target === '_blank' || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey || link.hasAttribute('download')) {
        return;
      }
      const here = new URL(window.location.href);
      const there = new URL(link.href, here);
      if (there.href === here.href) return;
      if (there.origin === here.origin && there.pathname === here.pathname && there.search === here.search) return;
      if (unsavedChangesGuard.confirmLeave()) return;
      e.preventDefault();
      e.stopPropagation();
    };

    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('popstate', onPopState, true);
    document.addEventListener('click', onClick, true);

    let closing = false;
    let offClose: (() => void) | null = null;
    let gone = false;
    if (inShell) {
      void appService.onCloseRequested((event) => {
        if (closing || !unsavedChangesGuard.hasUnsavedChanges()) return;
        // Refused unless the user agrees; an agreed close then goes ahead as asked.
        if (unsavedChangesGuard.confirmLeave()) closing = true;
        else event.preventDefault();
      }).then((off) => {
        if (gone) off();
        else offClose = off;
      });
    }

    return () => {
      gone = true;
      window.removeEventListener('beforeunload', onBeforeUnload);
      window.removeEventListener('popstate', onPopState, true);
      document.removeEventListener('click', onClick, true);
      offClose?.();
    };
  }, [isUnsaved, inShell]);
}
