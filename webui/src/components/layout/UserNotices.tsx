import { useEffect } from 'react';
import { toast } from 'sonner';
import { subscribeWhileLive } from '@/lib/events';
import { noticeService, USER_NOTICE_EVENT, type UserNotice } from '@/services/noticeService';

// Shows what the core found damaged at its start or since (where the copy is, what was reset) as
// toasts that stay until the user closes them; each notice once per page, whether it was kept
// before the page loaded or arrives while it is open.
export function UserNotices() {
  useEffect(() => {
    let live = true;
    const shown = new Set<string>();
    const show = (notice: UserNotice) => {
      const key = `${notice.title}\n${notice.message}`;
      if (!live || shown.has(key)) return;
      shown.add(key);
      toast.warning(notice.title, { id: key, description: notice.message, duration: Infinity, closeButton: true });
    };
    const off = subscribeWhileLive(USER_NOTICE_EVENT, noticeService.onUserNotice, show);
    noticeService
      .getUserNotices()
      .then((notices) => notices.forEach(show))
      .catch((error: unknown) => console.warn('[Notices] Could not read the notices:', error));
    return () => {
      live = false;
      off();
    };
  }, []);
  return null;
}
