// A polite live region that reads the newest final transcript line out to screen-reader users while
// a recording runs, without their leaving the controls. Lines can arrive faster than anyone listens:
// after each announcement the region waits about as long as it takes to hear it, then says the line
// that is newest by then; the lines in between are skipped (they stay in the transcript).
import { useEffect, useRef, useState } from 'react';
import { defaultSpeakerLabel } from '@/lib/speakers';

export interface AnnouncedLine {
  id: string;
  text: string;
  source?: string | null;
  is_partial?: boolean;
}

// Slower than a screen reader's usual speech, so that a line is heard to its end before the next.
export const MS_PER_CHAR = 70;
export const MIN_GAP_MS = 2000;

export function announcementOf(line: AnnouncedLine, speakerNames?: Record<string, string>): string {
  const speaker = (line.source && speakerNames?.[line.source]) || defaultSpeakerLabel(line.source);
  const text = line.text.trim();
  return speaker ? `${speaker}: ${text}` : text;
}

export function gapAfter(announcement: string): number {
  return Math.max(MIN_GAP_MS, announcement.length * MS_PER_CHAR);
}

// The text the region holds: the newest final line of `lines` at the pace above. Lines already there
// when it starts listening are not read out; while `active` is false nothing is.
export function useLineAnnouncement(lines: readonly AnnouncedLine[], active: boolean, speakerNames?: Record<string, string>): string {
  const [said, setSaid] = useState('');
  const heard = useRef<string | null>(null);
  const busyUntil = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ lines, speakerNames });
  latest.current = { lines, speakerNames };

  const newestFinal = (list: readonly AnnouncedLine[]) => {
    for (let i = list.length - 1; i >= 0; i--) if (!list[i]!.is_partial && list[i]!.text.trim()) return list[i]!;
    return null;
  };

  // Starting to listen marks what is on screen as heard.
  useEffect(() => {
    if (!active) {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      setSaid('');
      return;
    }
    heard.current = newestFinal(latest.current.lines)?.id ?? null;
    busyUntil.current = 0;
  }, [active]);

  useEffect(() => {
    if (!active || timer.current !== null) return;
    const sayNewest = () => {
      timer.current = null;
      const line = newestFinal(latest.current.lines);
      if (!line || line.id === heard.current) return;
      heard.current = line.id;
      const text = announcementOf(line, latest.current.speakerNames);
      busyUntil.current = Date.now() + gapAfter(text);
      setSaid(text);
    };
    const line = newestFinal(lines);
    if (!line || line.id === heard.current) return;
    const wait = busyUntil.current - Date.now();
    if (wait <= 0) sayNewest();
    else timer.current = setTimeout(sayNewest, wait);
  }, [lines, active]);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return said;
}

// The region itself: always in the page while recording (a region that appears with its text is read
// by few screen readers), visually hidden, its text replaced with each announcement.
export function LineAnnouncer({
  lines,
  active,
  speakerNames,
}: {
  lines: readonly AnnouncedLine[];
  active: boolean;
  speakerNames?: Record<string, string>;
}) {
  const said = useLineAnnouncement(lines, active, speakerNames);
  return (
    <div role="status" aria-live="polite" aria-atomic="true" aria-label="Newest transcript line" className="sr-only" data-slot="line-announcer">
      {said}
    </div>
  );
}
