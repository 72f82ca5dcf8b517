// The recognition languages offered wherever the user picks one, in display order.
import { transcriptionEngine } from '@/engines';

export interface TranscriptionLanguage {
  code: string;
  name: string;
}

export const TRANSCRIPTION_LANGUAGES: readonly TranscriptionLanguage[] = [
  { code: 'auto', name: 'Auto Detect (Original Language)' },
  { code: 'auto-translate', name: 'Auto Detect (Translate to English)' },
  { code: 'en', name: 'English' },
  { code: 'zh', name: 'Chinese' },
  { code: 'de', name: 'German' },
  { code: 'es', name: 'Spanish' },
  { code: 'ru', name: 'Russian' },
  { code: 'ko', name: 'Korean' },
  { code: 'fr', name: 'French' },
  { code: 'ja', name: 'Japanese' },
  { code: 'pt', name: 'Portuguese' },
  { code: 'tr', name: 'Turkish' },
  { code: 'pl', name: 'Polish' },
  { code: 'ca', name: 'Catalan' },
  { code: 'nl', name: 'Dutch' },
  { code: 'ar', name: 'Arabic' },
  { code: 'sv', name: 'Swedish' },
  { code: 'it', name: 'Italian' },
  { code: 'id', name: 'Indonesian' },
  { code: 'hi', name: 'Hindi' },
  { code: 'fi', name: 'Finnish' },
  { code: 'vi', name: 'Vietnamese' },
  { code: 'he', name: 'Hebrew' },
  { code: 'uk', name: 'Ukrainian' },
  { code: 'el', name: 'Greek' },
  { code: 'ms', name: 'Malay' },
  { code: 'cs', name: 'Czech' },
  { code: 'ro', name: 'Romanian' },
  { code: 'da', name: 'Danish' },
  { code: 'hu', name: 'Hungarian' },
  { code: 'ta', name: 'Tamil' },
  { code: 'no', name: 'Norwegian' },
  { code: 'th', name: 'Thai' },
  { code: 'ur', name: 'Urdu' },
  { code: 'hr', name: 'Croatian' },
  { code: 'bg', name: 'Bulgarian' },
  { code: 'lt', name: 'Lithuanian' },
];

// An engine that takes no language (Parakeet) only detects it itself.
export function languagesForProvider<T extends { code: string }>(provider: string, languages: readonly T[]): T[] {
  if (transcriptionEngine(provider)?.takesLanguage === false) return languages.filter((l) => l.code === 'auto');
  return [...languages];
}

export interface LanguageDescription {
  label: string;
  detail: string;
  translatesToEnglish: boolean;
}

export function describeLanguage(code: string): LanguageDescription {
  if (code === 'auto-translate') {
    return {
      label: 'Auto-detect · English output',
      detail: 'Whisper translates detected speech into English transcript text',
      translatesToEnglish: true,
    };
  }
  if (code === 'auto') {
    return {
      label: 'Auto-detect · Original language',
      detail: 'Speech is transcribed in its detected language',
      translatesToEnglish: false,
    };
  }
  const label = TRANSCRIPTION_LANGUAGES.find((l) => l.code === code)?.name ?? code.toUpperCase();
  return { label, detail: `Speech is transcribed in ${label}`, translatesToEnglish: false };
}
