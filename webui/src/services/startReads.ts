// The meeting list the home page's first screen waits on, asked for once per page load as early as
// the page can: the exported pages run a small file of their own (entry-early.ts) before the shell's
// script has arrived, and the shell's entry asks again here (a no-op once asked). The sidebar's first
// read takes this answer instead of asking again; later reads always ask anew.
import { databaseReadiness } from '@/services/databaseReadiness';
import { meetingService, type MeetingListEntry } from '@/services/meetingService';

let earlyListRead: Promise<MeetingListEntry[]> | null = null;

export function beginMeetingListRead(): void {
  if (earlyListRead) return;
  earlyListRead = databaseReadiness.whenReady().then(() => meetingService.getMeetings());
  earlyListRead.catch(() => {});
}

export function takeEarlyListRead(): Promise<MeetingListEntry[]> | null {
  const read = earlyListRead;
  earlyListRead = null;
  return read;
}
