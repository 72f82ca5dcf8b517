// Names the user gives to speakers while a recording runs, kept per recording in local storage
// until the meeting is saved. The limits match what the save command accepts.

export const RECORDING_SPEAKER_NAMES_PREFIX = 'recording_speaker_names_v1:';
export const SPEAKER_NAMES_LIMITS_ERROR =
  'Speaker names must use recording speaker keys, with at most 256 speakers and 256 characters per name.';
export const SPEAKER_NAMES_UNREADABLE_ERROR =
  'Stored speaker names could not be read. Recovery data has been retained.';
export const NO_ACTIVE_SPEAKER_ERROR = 'No active recording speaker to rename.';

const MAX_SPEAKERS = 256;
const MAX_KEY_LENGTH = 64;
const MAX_NAME_CODE_POINTS = 256;
const RECORDING_SPEAKER_KEY = /^(system|mic|recording):S\d+$/;

export type SpeakerNames = Record<string, string>;

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function isRecordingSpeakerKey(key: unknown): key is string {
  return typeof key === 'string' && key.length <= MAX_KEY_LENGTH && RECORDING_SPEAKER_KEY.test(key);
}

function checkLimits(names: Record<string, unknown>): SpeakerNames {
  const entries = Object.entries(names);
  if (entries.length > MAX_SPEAKERS) throw new Error(SPEAKER_NAMES_LIMITS_ERROR);
  for (const [key, name] of entries) {
    if (!isRecordingSpeakerKey(key)) throw new Error(SPEAKER_NAMES_LIMITS_ERROR);
    if (typeof name !== 'string' || [...name].length > MAX_NAME_CODE_POINTS) {
      throw new Error(SPEAKER_NAMES_LIMITS_ERROR);
    }
  }
  return names as SpeakerNames;
}

// Raises the parser's error for a value that is not JSON; a corrupt value stays stored.
export function loadRecordingSpeakerNames(recoveryId: string | null | undefined): SpeakerNames {
  const store = storage();
  if (!recoveryId || !store) return {};
  const raw = store.getItem(RECORDING_SPEAKER_NAMES_PREFIX + recoveryId);
  if (raw === null) return {};
  const parsed: unknown = JSON.parse(raw);
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    throw new Error(SPEAKER_NAMES_UNREADABLE_ERROR);
  }
  return { ...checkLimits(parsed as Record<string, unknown>) };
}

export function renameRecordingSpeaker(
  recoveryId: string | null | undefined,
  key: string,
  name: string,
): SpeakerNames {
  if (!recoveryId || !isRecordingSpeakerKey(key)) throw new Error(NO_ACTIVE_SPEAKER_ERROR);
  const names = loadRecordingSpeakerNames(recoveryId);
  const trimmed = name.trim();
  if (trimmed) names[key] = trimmed;
  else delete names[key];
  checkLimits(names);
  storage()?.setItem(RECORDING_SPEAKER_NAMES_PREFIX + recoveryId, JSON.stringify(names));
  return names;
}

export function clearRecordingSpeakerNames(recoveryId: string | null | undefined): void {
  if (!recoveryId) return;
  try {
    storage()?.removeItem(RECORDING_SPEAKER_NAMES_PREFIX + recoveryId);
  } catch {
    // nothing left that could be read either
  }
}
