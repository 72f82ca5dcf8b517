// What the UI knows of a local recognition engine: its id (the provider name the transcript
// configuration stores), its names, the client of its model commands and download events, how its
// catalogue is shown, how its downloads are followed, and what the other pages ask of it. Each
// engine describes itself in a module of its own beside this one; `./index.ts` lists them.
import type { ModelStatus } from '@/services/whisperService';

// A model of an engine's catalogue as its list command returns it.
export interface EngineModelEntry {
  name: string;
  path: string;
  size_mb: number;
  description: string;
  status: ModelStatus;
  accuracy?: string;
  speed?: string;
  // Its optimised copy for this processor is being made in the background.
  preparing?: boolean;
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

// A model as a choice of the Transcription row in Settings › Models.
export interface ModelChoice {
  id: string;
  label: string;
  hint: string;
  sizeMb: number;
  available: boolean;
  downloading?: number;
}

// How the engine shows in the Transcription row of Settings › Models.
export interface EngineModelsRow {
  // Its choices, from its model list and the downloads in progress by model name.
  choices: (models: EngineModelEntry[], progress: ReadonlyMap<string, number>) => ModelChoice[];
  // Whether the row downloads its missing models and follows their downloads on the engine's events.
  downloads: boolean;
  // Whether a failed model list counts as an empty one (an engine that is not up has nothing on disk)
  // rather than failing the row's refresh.
  listMayFail: boolean;
  // What the tab says after "Transcription currently uses <name>" while the engine is in use.
  inUseNote?: string;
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
  // The core's commands that start the engine, say whether a model is on disk, and list the models.
  commands: { init: string; hasModels: string; listModels: string };
  // Whether a recording's language can be chosen (otherwise the engine detects it itself).
  takesLanguage: boolean;
  // Whether the engine announces a finished download on the shared "model-download-complete" event,
  // which closes the model choice opened by a recording's error once the configured model is ready.
  announcesDownloadComplete: boolean;
  // Whether the provider choice says when none of the engine's models is on disk yet (a download that
  // completes in its manager then becomes the engine).
  notesEmptyDisk: boolean;
  // The engine in the model choice of an import or an Enhance run: the provider name the batch
  // commands take, and the prefix of its models' labels.
  batch: { provider: string; prefix: string };
  modelsRow: EngineModelsRow;
}
