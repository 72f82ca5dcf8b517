// The frontend's model of live translation: the settings record with its defaults, the language and
// voice catalogues, and the rule that keeps a saved record consistent with the available voices.
import { macOrLinux } from '@/lib/platform';

export interface TranslationSettings {
  enabled: boolean;
  original_audio_when_disabled: boolean;
  my_lang: string;
  target_lang: string;
  outbound_target_lang: string | null;
  inbound_target_lang: string | null;
  spoken_enabled: boolean;
  tts_voice: string;
  output_device: string;
  inbound_spoken_enabled: boolean;
  inbound_tts_voice: string;
  inbound_output_device: string;
  speaker_id_v2_enabled: boolean;
  translation_model: string;
  live_asr_engine: 'standard' | 'voxtral';
  voxtral_delay_ms: 480 | 960;
  vocabulary: string;
  auto_match_voice: boolean;
  speaker_voice_overrides: Record<string, string>;
  // Fields the core adds travel back unchanged.
  [extra: string]: unknown;
}

export const DEFAULT_TRANSLATION_SETTINGS: TranslationSettings = {
  enabled: false,
  original_audio_when_disabled: false,
  my_lang: 'fr',
  target_lang: 'en',
  outbound_target_lang: null,
  inbound_target_lang: null,
  spoken_enabled: false,
  tts_voice: 'af_heart',
  output_device: 'BlackHole 2ch',
  inbound_spoken_enabled: false,
  inbound_tts_voice: 'ff_siwis',
  inbound_output_device: '',
  speaker_id_v2_enabled: true,
  translation_model: 'auto',
  live_asr_engine: 'standard',
  voxtral_delay_ms: 480,
  vocabulary: '',
  auto_match_voice: false,
  speaker_voice_overrides: {},
};

export const LANGUAGE_NAMES: Record<string, string> = {
  fr: 'Français',
  en: 'English',
  es: 'Español',
  de: 'Deutsch',
  it: 'Italiano',
  pt: 'Português',
  ar: 'العربية',
  ru: 'Русский',
  zh: '中文',
};
export const MY_LANGUAGES = Object.keys(LANGUAGE_NAMES);
export const THEIR_LANGUAGES = Object.keys(LANGUAGE_NAMES);

export interface Voice {
  value: string;
  label: string;
  language: string;
}

export const VOICES: readonly Voice[] = [
  { value: 'af_heart', label: 'Heart (female, US)', language: 'en' },
  { value: 'af_bella', label: 'Bella (female, US)', language: 'en' },
  { value: 'am_adam', label: 'Adam (male, US)', language: 'en' },
  { value: 'bf_emma', label: 'Emma (female, UK)', language: 'en' },
  { value: 'ef_dora', label: 'Dora (female, ES)', language: 'es' },
  { value: 'em_alex', label: 'Alex (male, ES)', language: 'es' },
  { value: 'ff_siwis', label: 'Siwis (female, FR)', language: 'fr' },
  // Voices of the system: those installed with macOS there, espeak-ng's voices on Linux.
  { value: 'native_fr_thomas', label: macOrLinux('Thomas (male, FR · macOS)', 'Thomas (male, FR · espeak-ng)'), language: 'fr' },
  { value: 'native_de_anna', label: macOrLinux('Anna (DE · macOS)', 'Anna (DE · espeak-ng)'), language: 'de' },
  { value: 'if_sara', label: 'Sara (female, IT)', language: 'it' },
  { value: 'im_nicola', label: 'Nicola (male, IT)', language: 'it' },
  { value: 'pf_dora', label: 'Dora (female, PT-BR)', language: 'pt' },
  { value: 'pm_alex', label: 'Alex (male, PT-BR)', language: 'pt' },
];

export const LOWER_RANGE_VOICES = new Set(['am_adam', 'native_fr_thomas', 'em_alex', 'im_nicola', 'pm_alex']);

export function outboundTargetLang(s: Pick<TranslationSettings, 'outbound_target_lang' | 'target_lang'>): string {
  return s.outbound_target_lang || s.target_lang;
}

export function inboundTargetLang(s: Pick<TranslationSettings, 'inbound_target_lang' | 'my_lang'>): string {
  return s.inbound_target_lang || s.my_lang;
}

export function voicesForLanguage(code: string): Voice[] {
  return VOICES.filter((v) => v.language === code);
}

export function fallbackVoice(voices: Voice[], current: string): string {
  if (voices.some((v) => v.value === current)) return current;
  if (LOWER_RANGE_VOICES.has(current)) {
    const lower = voices.find((v) => LOWER_RANGE_VOICES.has(v.value));
    if (lower) return lower.value;
  }
  return voices[0]?.value ?? '';
}

// The record as it is saved: spoken output only where a voice exists, voices from the right language.
export function normalizeTranslationSettings(s: TranslationSettings): TranslationSettings {
  const outbound = voicesForLanguage(outboundTargetLang(s));
  const inbound = voicesForLanguage(inboundTargetLang(s));
  return {
    ...s,
    spoken_enabled: s.spoken_enabled && outbound.length > 0,
    inbound_spoken_enabled: s.inbound_spoken_enabled && inbound.length > 0,
    tts_voice: fallbackVoice(outbound, s.tts_voice),
    inbound_tts_voice: fallbackVoice(inbound, s.inbound_tts_voice),
  };
}

// Turning translation off also turns the original voices on. When the core cannot route them (no
// explicit devices, no isolated capture), translation still goes off, without them; the reason is
// returned for the control to show.
export async function turnTranslationOff(
  update: (changes: Partial<TranslationSettings>) => Promise<void>,
): Promise<string | null> {
  try {
    await update({ enabled: false, original_audio_when_disabled: true });
    return null;
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e);
    await update({ enabled: false, original_audio_when_disabled: false });
    return `Translations are off; original voices stay off. ${reason}`;
  }
}

export interface TranslationEntry {
  recording_session_id: string;
  segment_id: number;
  segment_ids?: number[];
  source: string;
  original: string;
  translated: string;
  target_lang: string | null;
  tts_voice: string | null;
  number_warning: boolean;
  continues?: number;
}

// Maps each covered segment to its entry: the first carries the text, the others continue it.
export function entriesOf(payload: TranslationEntry): [number, TranslationEntry][] {
  const ids = payload.segment_ids && payload.segment_ids.length > 0 ? payload.segment_ids : [payload.segment_id];
  return ids.map((id, i) =>
    i === 0 ? [id, payload] : [id, { ...payload, translated: '', continues: payload.segment_id }],
  );
}

// Accepts results of one recording session only; the revision lets a late state answer give way to a
// start that arrived meanwhile.
export class RecordingSessionGate {
  private accepted: string | null = null;
  private counter = 0;

  get revision(): number {
    return this.counter;
  }

  start(sessionId: string | null | undefined): void {
    this.accepted = sessionId ?? null;
    this.counter += 1;
  }

  restore(sessionId: string | null | undefined, revision: number): void {
    if (this.counter === revision) this.start(sessionId);
  }

  accepts(sessionId: string | null | undefined): boolean {
    return this.accepted !== null && sessionId === this.accepted;
  }
}
