// Client of what the core has to tell the user about damaged files it found (a database journal,
// a settings file reset to its defaults): the notices of this run so far, and each new one.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const USER_NOTICE_EVENT = 'user-notice';

export interface UserNotice {
  title: string;
  message: string;
}

export const noticeService = {
  getUserNotices: () => invoke<UserNotice[]>('get_user_notices'),
  onUserNotice: (h: (notice: UserNotice) => void): Promise<UnlistenFn> =>
    listen<UserNotice>(USER_NOTICE_EVENT, (e) => h(e.payload)),
};
