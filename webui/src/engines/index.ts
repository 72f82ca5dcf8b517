// The local recognition engines, in the order the provider choice, the model lists of an import and
// the Models tab show them. A new engine is its module beside this one and one line here.
import { parakeetEngine } from './parakeet';
import type { TranscriptionEngine } from './types';
import { whisperEngine } from './whisper';

export type {
  EngineCatalogue,
  EngineModelApi,
  EngineModelEntry,
  EngineModelsRow,
  EngineProgress,
  ModelChoice,
  TranscriptionEngine,
} from './types';

export const TRANSCRIPTION_ENGINES: readonly TranscriptionEngine[] = [
  whisperEngine,
  parakeetEngine,
];

export function transcriptionEngine(id: string): TranscriptionEngine | undefined {
  return TRANSCRIPTION_ENGINES.find((e) => e.id === id);
}
