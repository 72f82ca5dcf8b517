// The local recognition engines whose models the model manager shows: each engine's id (the provider
// name the transcript configuration stores), its names, the client of its model commands and
// download events, how its catalogue is shown, and how its downloads are followed. A new engine is
// one entry here.
import { ParakeetAPI } from '@/services/parakeetService';
import { WhisperAPI, type ModelStatus } from '@/services/whisperService';
import { parakeetFriendlyName, parakeetPresentation, RECOMMENDED_PARAKEET_MODEL } from './parakeetModels';
import {
  PRIMARY_WHISPER_MODELS,
  RECOMMENDED_WHISPER_MODEL,
  accuracyIcon,
  quantisationBadge,
  whisperDisplayName,
  whisperTagline,
} from './whisperModels';
import { formatModelSize } from './modelCards';

// A model of an engine's catalogue as its list command returns it.
export interface EngineModelEntry {
  name: string;
  path: string;
  size_mb: number;
  description: string;
  status: ModelStatus;
  accuracy?: string;
  speed?: string;
}

type Unlisten = () => void;

export interface EngineProgress {
  modelName: string;
  progress?: number;
  status?: string;
}

export interface EngineModelApi {
  init: () => Promise<void>;
  getAvailableModels: () => Promise<EngineModelEntry[]>;
  downloadModel: (name: string) => Promise<void>;
  cancelDownload: (name: string) => Promise<string>;
  deleteCorruptedModel: (name: string) => Promise<void>;
  onProgress: (h: (p: EngineProgress) => void) => Promise<Unlisten>;
  onComplete: (h: (p: { modelName: string }) => void) => Promise<Unlisten>;
  onError: (h: (p: { modelName: string; error?: string }) => void) => Promise<Unlisten>;
}

// How a card shows a model of the catalogue.
export interface EngineCatalogue {
  // The models shown first, and those behind "Advanced Models".
  arrange: (models: EngineModelEntry[]) => { primary: EngineModelEntry[]; advanced: EngineModelEntry[] };
  recommended: string;
  displayName: (name: string) => string;
  icon: (model: EngineModelEntry) => string;
  badge?: (name: string) => { label: string; tone: 'green' | 'orange' } | null;
  tagline: (model: EngineModelEntry) => string;
  details?: (model: EngineModelEntry) => string;
  // The icon and name of the "ready" toast of a finished download.
  readyToast: (name: string, models: EngineModelEntry[]) => { icon: string; label: string };
  // Cards shown while the list loads.
  placeholders: number;
}

export interface TranscriptionEngine {
  id: string;
  // The engine's name in texts ("a Whisper model"), and in the provider choice.
  name: string;
  label: string;
  api: EngineModelApi;
  catalogue: EngineCatalogue;
  // How a download is followed:
  // - 'list': a cancellation's end is read from the model list until the download has stopped, and
  //   the downloads started here are kept in local storage so that a reopened manager shows them;
  // - 'events': the engine's events say every end of a download, a cancellation included ("cancelled"
  //   progress), so the manager listens before it loads, and the last event's status outlives reloads.
  tracking: 'list' | 'events';
  // The prefix of the manager's log lines.
  logTag: string;
}

const whisper: TranscriptionEngine = {
  id: 'localWhisper',
  name: 'Whisper',
  label: 'Whisper (local)',
  api: WhisperAPI,
  catalogue: {
    arrange: (models) => ({
      primary: PRIMARY_WHISPER_MODELS.flatMap((n) => models.filter((m) => m.name === n)),
      advanced: models.filter((m) => !(PRIMARY_WHISPER_MODELS as readonly string[]).includes(m.name)),
    }),
    recommended: RECOMMENDED_WHISPER_MODEL,
    displayName: whisperDisplayName,
    icon: (m) => accuracyIcon(m.accuracy),
    badge: quantisationBadge,
    tagline: (m) => `• ${whisperTagline(m.name, m.speed ?? '', m.accuracy ?? '')}`,
    details: (m) => `📦 ${formatModelSize(m.size_mb)} 🎯 ${m.accuracy} accuracy ⚡ ${m.speed} processing`,
    readyToast: (name, models) => ({
      icon: accuracyIcon(models.find((m) => m.name === name)?.accuracy ?? 'Good'),
      label: whisperDisplayName(name),
    }),
    placeholders: 3,
  },
  tracking: 'list',
  logTag: 'ModelManager',
};

const parakeet: TranscriptionEngine = {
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
};

export const TRANSCRIPTION_ENGINES: readonly TranscriptionEngine[] = [whisper, parakeet];

export function transcriptionEngine(id: string): TranscriptionEngine | undefined {
  return TRANSCRIPTION_ENGINES.find((e) => e.id === id);
}
