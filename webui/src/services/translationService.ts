import { invoke, listen, type UnlistenFn } from '@/core/bridge';
import type { TranslationEntry, TranslationSettings } from '@/lib/translation';

export interface VoxtralStatus {
  available: boolean;
  ready: boolean;
  state: 'unavailable' | 'stopped' | 'ready';
  model_id: string | null;
  model_revision: string | null;
  runtime_revision: string | null;
  delay_ms: number;
  error: string | null;
}

export interface SpokenStatus {
  state: 'idle' | 'speaking' | 'error';
  message?: string;
  skipped?: number;
}

export const SPOKEN_STATUS_EVENT = 'spoken-translation-status';

// Every translation, spoken-output and streaming-recognition command and event the pages use.
export const translationService = {
  getSettings: () => invoke<TranslationSettings>('get_translation_settings'),
  setSettings: (settings: TranslationSettings) => invoke('set_translation_settings', { settings }),
  getVoxtralStatus: () => invoke<VoxtralStatus>('voxtral_status'),
  prepareVoxtral: (delayMs: number) => invoke<VoxtralStatus>('voxtral_prepare', { delayMs }),
  checkBlackholeInstalled: () => invoke<boolean>('check_blackhole_installed'),
  installBlackhole: () => invoke<{ status: 'installed' | 'failed' | 'brew_missing'; output: string }>('install_blackhole'),
  listOutputDevices: () => invoke<string[]>('list_output_devices'),
  // What the stored settings need and this computer lacks, in the words to show.
  checkReadiness: () => invoke<string[]>('check_translation_readiness'),
  onTranslationResult: (h: (p: TranslationEntry) => void): Promise<UnlistenFn> =>
    listen<TranslationEntry>('translation-result', (e) => h(e.payload)),
  onSpokenStatus: (h: (p: SpokenStatus) => void): Promise<UnlistenFn> =>
    listen<SpokenStatus>(SPOKEN_STATUS_EVENT, (e) => h(e.payload)),
};
