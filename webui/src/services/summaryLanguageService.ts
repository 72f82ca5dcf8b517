// Per-meeting summary languages. The core keeps them in the meeting's folder; for a meeting without
// a folder it answers "local_fallback" and the value lives in this page's local storage instead.
import { invoke } from '@/core/bridge';
import { normalizeSummaryLanguage } from '@/lib/summaryLanguages';

export const SUMMARY_LANGUAGE_DEFAULT_KEY = 'summaryLanguageDefault';
export const SUMMARY_LANGUAGE_RECENTS_KEY = 'summaryLanguageRecents';
export const SUMMARY_LANGUAGE_FALLBACK_PREFIX = 'summaryLanguageFallback';
export const DETECTED_SUMMARY_LANGUAGE_FALLBACK_PREFIX = 'detectedSummaryLanguageFallback';
export const LOCAL_SAVE_FAILED = 'Failed to save summary language on this device';

export type LanguageStorage = 'metadata' | 'local_fallback';
export interface LanguageResult {
  language: string | null;
  storage: LanguageStorage;
}
export interface DetectionResult {
  language: string | null;
  reason: string;
}

const chosenKey = (id: string) => `${SUMMARY_LANGUAGE_FALLBACK_PREFIX}:${id}`;
const detectedKey = (id: string) => `${DETECTED_SUMMARY_LANGUAGE_FALLBACK_PREFIX}:${id}`;

function readAnswer(answer: unknown): LanguageResult {
  if (typeof answer === 'object' && answer !== null && 'storage' in answer) {
    const a = answer as { language?: string | null; storage?: unknown };
    return {
      language: normalizeSummaryLanguage(a.language ?? null),
      storage: a.storage === 'local_fallback' ? 'local_fallback' : 'metadata',
    };
  }
  return { language: normalizeSummaryLanguage(typeof answer === 'string' ? answer : null), storage: 'metadata' };
}

function localGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function localRemove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing stored that could be read either
  }
}

// Writes or (for null) removes; throws when local storage refuses.
function localPut(key: string, code: string | null): void {
  if (code === null) window.localStorage.removeItem(key);
  else window.localStorage.setItem(key, code);
}

async function readMeetingLanguage(cmd: string, meetingId: string, key: string): Promise<LanguageResult> {
  const result = readAnswer(await invoke(cmd, { meetingId }));
  if (result.storage === 'local_fallback') {
    return { language: normalizeSummaryLanguage(localGet(key)), storage: 'local_fallback' };
  }
  localRemove(key);
  return result;
}

export const summaryLanguageService = {
  getDefaultSummaryLanguage(): string | null {
    return normalizeSummaryLanguage(localGet(SUMMARY_LANGUAGE_DEFAULT_KEY));
  },

  setDefaultSummaryLanguage(code: string | null): void {
    try {
      localPut(SUMMARY_LANGUAGE_DEFAULT_KEY, code);
    } catch {
      // a default that cannot be stored is simply not pinned
    }
  },

  getMeetingSummaryLanguage(meetingId: string): Promise<LanguageResult> {
    return readMeetingLanguage('api_get_meeting_summary_language', meetingId, chosenKey(meetingId));
  },

  async saveMeetingSummaryLanguage(meetingId: string, code: string | null): Promise<LanguageResult> {
    const summaryLanguage = code === null ? null : normalizeSummaryLanguage(code);
    const answer = readAnswer(await invoke('api_save_meeting_summary_language', { meetingId, summaryLanguage }));
    if (answer.storage === 'local_fallback') {
      try {
        localPut(chosenKey(meetingId), summaryLanguage);
      } catch {
        throw new Error(LOCAL_SAVE_FAILED);
      }
      return { language: summaryLanguage, storage: 'local_fallback' };
    }
    localRemove(chosenKey(meetingId));
    return { language: answer.language ?? summaryLanguage, storage: 'metadata' };
  },

  async applyDefaultSummaryLanguage(meetingId: string): Promise<string | null> {
    const pinned = summaryLanguageService.getDefaultSummaryLanguage();
    if (!pinned) return null;
    await summaryLanguageService.saveMeetingSummaryLanguage(meetingId, pinned);
    return pinned;
  },

  async getMeetingDetectedSummaryLanguage(meetingId: string): Promise<string | null> {
    const result = await readMeetingLanguage(
      'api_get_meeting_detected_summary_language',
      meetingId,
      detectedKey(meetingId),
    );
    return result.language;
  },

  async detectAndCacheSummaryLanguage(meetingId: string, transcriptTexts: string[]): Promise<DetectionResult> {
    const answer = await invoke<{ language?: string | null; reason?: string } | null>(
      'api_detect_transcript_summary_language',
      { transcriptTexts },
    );
    const result: DetectionResult = {
      language: normalizeSummaryLanguage(answer?.language ?? null),
      reason: answer?.reason ?? '',
    };
    if (result.language) {
      try {
        const stored = readAnswer(
          await invoke('api_save_meeting_detected_summary_language', {
            meetingId,
            detectedSummaryLanguage: result.language,
          }),
        );
        if (stored.storage === 'local_fallback') {
          try {
            localPut(detectedKey(meetingId), result.language);
          } catch {
            // a detected language is only a hint; losing it is harmless
          }
        } else {
          localRemove(detectedKey(meetingId));
        }
      } catch (error) {
        console.error('Failed to cache detected summary language:', error);
      }
    }
    return result;
  },
};
