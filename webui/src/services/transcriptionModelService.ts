// Client of the speech recognition engines' model commands: each engine names its own init,
// availability and model-list commands (`@/engines`), and Whisper reports a finished model download.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';
import { transcriptionEngine, type TranscriptionEngine } from '@/engines';

export const MODEL_DOWNLOAD_COMPLETE_EVENT = 'model-download-complete';

export interface ModelDownloadComplete {
  modelName?: string;
}

export interface ModelEntry {
  status?: unknown;
}

// The commands of `provider`; throws for a provider without model commands.
function commandsOf(provider: string): TranscriptionEngine['commands'] {
  const engine = transcriptionEngine(provider);
  if (!engine) throw new Error('Unsupported transcription provider: ' + provider);
  return engine.commands;
}

export const transcriptionModelService = {
  hasModelCommands: (provider: string) => transcriptionEngine(provider) !== undefined,
  init: (provider: string) => invoke(commandsOf(provider).init),
  hasAvailableModels: (provider: string) => invoke<boolean>(commandsOf(provider).hasModels),
  getAvailableModels: (provider: string) => invoke<ModelEntry[]>(commandsOf(provider).listModels),
  onModelDownloadComplete: (h: (p: ModelDownloadComplete) => void): Promise<UnlistenFn> =>
    listen<ModelDownloadComplete>(MODEL_DOWNLOAD_COMPLETE_EVENT, (e) => h(e.payload)),
};
