// The fingerprint that tells whether a recovery copy still matches the lines already saved under a
// meeting: what the recording post-processing stores with a partial save, and what the recovery
// compares before reusing that meeting.
import type { TranscriptLine } from '@/services/transcriptService';

// Lower-case hex SHA-256 of the lines' text, time stamp, audio span and speaker, in order.
export async function hashTranscript(lines: TranscriptLine[]): Promise<string> {
  const rows = lines.map((l) => [
    l.text,
    l.timestamp,
    l.audio_start_time ?? null,
    l.audio_end_time ?? null,
    l.speaker ?? l.source ?? null,
  ]);
  const bytes = new TextEncoder().encode(JSON.stringify(rows));
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}
