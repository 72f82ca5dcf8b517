// The meeting list the home page's first screen waits on, asked for once per page load as early as
// the page can: the exported pages' head script asks for it (headReads.ts); where it could not, the
// page's early file asks (entry-early.ts) and the shell's entry calls here too (a no-op once asked).
// The sidebar's first read takes this answer instead of asking again; later reads always ask anew.
import { holdCommandsUntil } from '@/core/bridge';
import { databaseReadiness } from '@/services/databaseReadiness';
import { headMeetingList } from '@/services/headReads';
import { meetingService, type MeetingListEntry } from '@/services/meetingService';

let earlyListRead: Promise<MeetingListEntry[]> | null = null;

async function readList(): Promise<MeetingListEntry[]> {
  const early = await headMeetingList();
  if (early) return early as MeetingListEntry[];
  await databaseReadiness.whenReady();
  return meetingService.getMeetings();
}

export function beginMeetingListRead(): void {
  if (earlyListRead) return;
  earlyListRead = readList();
  earlyListRead.catch(() => {});
}

export function takeEarlyListRead(): Promise<MeetingListEntry[]> | null {
  const read = earlyListRead;
  earlyListRead = null;
  return read;
}

// Holds the page's other commands until the returned function is called (or a second has passed),
// so that their answers do not take the page's thread while its first screen is drawn.
export function holdCommandsForFirstScreen(): () => void {
  let drawn: () => void = () => undefined;
  holdCommandsUntil(new Promise<void>((resolve) => (drawn = resolve)));
  setTimeout(drawn, 1000);
  return drawn;
}
