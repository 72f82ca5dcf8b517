// What the recovery of an interrupted meeting needs of the meetings client: the save command, the
// per-recording speaker names kept in local storage and the transcript fingerprint that tells
// whether a recovery copy still matches the lines already saved under a meeting.
import { invoke } from '@/core/bridge';

export interface TranscriptLine {
  id: string;
  text: string;
  source?: string;
  speaker?: string;
  timestamp: string;
  sequence_id: number;
  chunk_start_time?: number;
  is_partial: boolean;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  translation?: { text: string; targetLang?: string; numberWarning?: unknown };
}

export interface SaveMeetingResult {
  status?: string;
  message?: string;
  meeting_id?: string;
}

export const SPEAKER_NAMES_PREFIX = 'recording_speaker_names_v1:';
export const SPEAKER_NAMES_LIMITS_ERROR =
  'Speaker names must use recording speaker keys, with at most 256 speakers and 256 characters per name.';
export const SPEAKER_NAMES_UNREADABLE = 'Stored speaker names could not be read. Recovery data has been retained.';
const SPEAKER_KEY = /^(system|mic|recording):S\d+$/;

export function saveMeeting(
  title: string,
  transcripts: TranscriptLine[],
  folderPath: string | null,
  speakerNames: Record<string, string> = {},
): Promise<SaveMeetingResult> {
  return invoke<SaveMeetingResult>('api_save_transcript', {
    meetingTitle: title,
    transcripts,
    folderPath,
    speakerNames,
  });
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The names given to speakers during one recording; a corrupt or oversized value raises so that
// nothing is saved under names that could not be read.
export function loadRecordingSpeakerNames(recoveryId: string | null | undefined): Record<string, string> {
  const store = storage();
  if (!recoveryId || !store) return {};
  const raw = store.getItem(SPEAKER_NAMES_PREFIX + recoveryId);
  if (raw === null) return {};
  const value: unknown = JSON.parse(raw);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(SPEAKER_NAMES_UNREADABLE);
  const entries = Object.entries(value as Record<string, unknown>);
  const fits = ([key, name]: [string, unknown]) =>
    key.length <= 64 && SPEAKER_KEY.test(key) && typeof name === 'string' && [...name].length <= 256;
  if (entries.length > 256 || !entries.every(fits)) throw new Error(SPEAKER_NAMES_LIMITS_ERROR);
  return Object.fromEntries(entries) as Record<string, string>;
}

export function clearRecordingSpeakerNames(recoveryId: string | null | undefined): void {
  if (!recoveryId) return;
  try {
    storage()?.removeItem(SPEAKER_NAMES_PREFIX + recoveryId);
  } catch {
    // nothing left to clear
  }
}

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
