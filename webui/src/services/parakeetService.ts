// Client of the Parakeet engine's download commands and events.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const PARAKEET_PROGRESS_EVENT = 'parakeet-model-download-progress';
export const PARAKEET_COMPLETE_EVENT = 'parakeet-model-download-complete';
export const PARAKEET_ERROR_EVENT = 'parakeet-model-download-error';

export interface ParakeetProgress {
  modelName: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
}

export interface ParakeetComplete {
  modelName: string;
}

export interface ParakeetError {
  modelName: string;
  error?: string;
}

export const parakeetService = {
  init: () => invoke<void>('parakeet_init'),
  hasAvailableModels: () => invoke<boolean>('parakeet_has_available_models'),
  downloadModel: (modelName: string) => invoke<void>('parakeet_download_model', { modelName }),
  retryDownload: (modelName: string) => invoke<void>('parakeet_retry_download', { modelName }),
  onProgress: (h: (p: ParakeetProgress) => void): Promise<UnlistenFn> =>
    listen<ParakeetProgress>(PARAKEET_PROGRESS_EVENT, (e) => h(e.payload)),
  onComplete: (h: (p: ParakeetComplete) => void): Promise<UnlistenFn> =>
    listen<ParakeetComplete>(PARAKEET_COMPLETE_EVENT, (e) => h(e.payload)),
  onError: (h: (p: ParakeetError) => void): Promise<UnlistenFn> =>
    listen<ParakeetError>(PARAKEET_ERROR_EVENT, (e) => h(e.payload)),
};
