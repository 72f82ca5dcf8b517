// Targets and runs of the speaker reassignment of a saved meeting.
import { isNumberedSpeakerKey } from '@/lib/speakers';

const NUMBER = /:S(\d+)$/;

// Numbered keys known for the meeting, from its key list and its named speakers, sorted as text.
export function availableSpeakers(keys: readonly string[], names: Record<string, string>): string[] {
  return [...new Set([...keys, ...Object.keys(names)])].filter(isNumberedSpeakerKey).sort();
}

export function newSpeakerKey(available: readonly string[]): string {
  let max = 0;
  for (const key of available) {
    const m = NUMBER.exec(key);
    if (m && isNumberedSpeakerKey(key)) max = Math.max(max, Number(m[1]));
  }
  return `system:S${max + 1}`;
}

export function reassignTargets(available: readonly string[], runKey: string | null | undefined): string[] {
  return [...new Set(['mic', ...available])].filter((k) => k !== runKey);
}

export interface RunCandidate {
  id: string;
  text: string;
  start?: number;
  key: string | null;
}

// The run of consecutive lines around `segmentId` that share its speaker.
export function sameSpeakerRun(
  segments: readonly { id: string; text: string; timestamp?: number | null; source?: string | null }[],
  segmentId: string,
): RunCandidate[] {
  const at = segments.findIndex((s) => s.id === segmentId);
  if (at < 0) return [];
  const key = segments[at]!.source ?? null;
  let from = at;
  let to = at;
  while (from > 0 && (segments[from - 1]!.source ?? null) === key) from--;
  while (to < segments.length - 1 && (segments[to + 1]!.source ?? null) === key) to++;
  return segments.slice(from, to + 1).map((s) => ({
    id: s.id,
    text: s.text,
    start: typeof s.timestamp === 'number' && Number.isFinite(s.timestamp) ? s.timestamp : undefined,
    key,
  }));
}
