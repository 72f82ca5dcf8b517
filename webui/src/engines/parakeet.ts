// The Parakeet engine as the UI shows it.
import { ParakeetAPI } from '@/services/parakeetService';
import {
  parakeetFriendlyName,
  parakeetPresentation,
  RECOMMENDED_PARAKEET_MODEL,
} from '@/components/transcription/parakeetModels';
import type { EngineModelEntry, ModelChoice, TranscriptionEngine } from './types';

// The Parakeet models on disk, as choices of the Models tab.
function parakeetChoices(list: EngineModelEntry[]): ModelChoice[] {
  return list
    .filter((m) => m.status === 'Available')
    .map((m) => ({
      id: m.name,
      label: `Parakeet ${parakeetFriendlyName(m.name)}`,
      hint: 'English-first, light',
      sizeMb: m.size_mb ?? 0,
      available: true,
    }));
}

export const parakeetEngine: TranscriptionEngine = {
  id: 'parakeet',
  name: 'Parakeet',
  label: 'Parakeet (local)',
  api: ParakeetAPI,
  catalogue: {
    arrange: (models) => ({
      primary: [
        ...models.filter((m) => m.name === RECOMMENDED_PARAKEET_MODEL),
        ...models.filter((m) => m.name !== RECOMMENDED_PARAKEET_MODEL),
      ],
      advanced: [],
    }),
    recommended: RECOMMENDED_PARAKEET_MODEL,
    displayName: parakeetFriendlyName,
    icon: (m) => parakeetPresentation(m.name)?.icon ?? '📦',
    tagline: (m) => parakeetPresentation(m.name)?.tagline ?? m.description,
    readyToast: (name) => {
      const p = parakeetPresentation(name);
      return { icon: p?.icon ?? '✓', label: p?.friendly ?? name };
    },
    placeholders: 2,
  },
  tracking: 'events',
  logTag: 'ParakeetModelManager',
  commands: {
    init: 'parakeet_init',
    hasModels: 'parakeet_has_available_models',
    listModels: 'parakeet_get_available_models',
  },
  takesLanguage: false,
  announcesDownloadComplete: false,
  notesEmptyDisk: false,
  batch: { provider: 'parakeet', prefix: '⚡ Parakeet: ' },
  modelsRow: {
    choices: parakeetChoices,
    downloads: false,
    listMayFail: true,
    inUseNote: '(English-first, light). For French / multilingual meetings pick a Whisper model below.',
  },
};
