// Client of the speech recognition engines' model commands: each engine has its own init,
// availability and model-list commands, and Whisper reports a finished model download.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

interface ProviderCommands {
  init: string;
  hasModels: string;
  listModels: string;
}

const PROVIDER_COMMANDS: Record<string, ProviderCommands> = {
  localWhisper: {
    init: 'whisper_init',
    hasModels: 'whisper_has_available_models',
    listModels: 'whisper_get_available_models',
  },
  parakeet: {
    init: 'parakeet_init',
    hasModels: 'parakeet_has_available_models',
    listModels: 'parakeet_get_available_models',
  },
};

export const MODEL_DOWNLOAD_COMPLETE_EVENT = 'model-download-complete';

export interface ModelDownloadComplete {
  modelName?: string;
}

export interface ModelEntry {
  status?: unknown;
}

// The commands of `provider`; throws for a provider without model commands.
function commandsOf(provider: string): ProviderCommands {
  const commands = PROVIDER_COMMANDS[provider];
  if (!commands) throw new Error('Unsupported transcription provider: ' + provider);
  return commands;
}

export const transcriptionModelService = {
  hasModelCommands: (provider: string) => Object.hasOwn(PROVIDER_COMMANDS, provider),
  init: (provider: string) => invoke(commandsOf(provider).init),
  hasAvailableModels: (provider: string) => invoke<boolean>(commandsOf(provider).hasModels),
  getAvailableModels: (provider: string) => invoke<ModelEntry[]>(commandsOf(provider).listModels),
  onModelDownloadComplete: (h: (p: ModelDownloadComplete) => void): Promise<UnlistenFn> =>
    listen<ModelDownloadComplete>(MODEL_DOWNLOAD_COMPLETE_EVENT, (e) => h(e.payload)),
};
