// A fingerprint of saved transcript lines, so a recovery copy can tell whether its lines are the
// ones already saved under a meeting.

export interface HashableLine {
  text: string;
  timestamp: string;
  audio_start_time?: number | null;
  audio_end_time?: number | null;
  speaker?: string | null;
  source?: string | null;
}

// Lower-case hexadecimal SHA-256 of the compact JSON array of [text, timestamp, start, end, speaker].
export async function hashTranscript(lines: readonly HashableLine[]): Promise<string> {
  const rows = lines.map((l) => [
    l.text,
    l.timestamp,
    l.audio_start_time ?? null,
    l.audio_end_time ?? null,
    l.speaker ?? l.source ?? null,
  ]);
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(JSON.stringify(rows)));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}
