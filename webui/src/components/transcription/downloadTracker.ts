// What a model manager's download steps (its events and its cancellation) share with the manager.
import type { EngineModelEntry, TranscriptionEngine } from '@/engines';
import type { ModelStatus, ShownProgress } from './modelCards';

export interface DownloadTracker {
  engine: TranscriptionEngine;
  live: React.RefObject<boolean>;
  modelsRef: React.RefObject<EngineModelEntry[]>;
  downloadingSet: React.RefObject<Set<string>>;
  overrides: React.RefObject<Map<string, ModelStatus>>;
  shown: React.RefObject<Map<string, ShownProgress>>;
  setModels: (list: EngineModelEntry[]) => void;
  setStatus: (name: string, status: ModelStatus) => void;
  // For an engine followed by its events, the status its last event gave.
  override: (name: string, status: ModelStatus) => void;
  forgetDownload: (name: string) => void;
}
