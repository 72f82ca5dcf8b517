// Client of the Parakeet engine's download commands and events.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';
import type { ModelStatus } from '@/services/whisperService';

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

export interface ParakeetModelEntry {
  name: string;
  path: string;
  size_mb: number;
  description: string;
  status: ModelStatus;
  quantization?: string;
  speed?: string;
  // Its optimised copy for this processor is being made in the background.
  preparing?: boolean;
}

export const parakeetService = {
  init: () => invoke<void>('parakeet_init'),
  hasAvailableModels: () => invoke<boolean>('parakeet_has_available_models'),
  downloadModel: (modelName: string) => invoke<void>('parakeet_download_model', { modelName }),
  retryDownload: (modelName: string) => invoke<void>('parakeet_retry_download', { modelName }),
  getAvailableModels: () => invoke<ParakeetModelEntry[]>('parakeet_get_available_models'),
  cancelDownload: (modelName: string) => invoke<string>('parakeet_cancel_download', { modelName }),
  deleteCorruptedModel: (modelName: string) => invoke<void>('parakeet_delete_corrupted_model', { modelName }),
  onProgress: (h: (p: ParakeetProgress) => void): Promise<UnlistenFn> =>
    listen<ParakeetProgress>(PARAKEET_PROGRESS_EVENT, (e) => h(e.payload)),
  onComplete: (h: (p: ParakeetComplete) => void): Promise<UnlistenFn> =>
    listen<ParakeetComplete>(PARAKEET_COMPLETE_EVENT, (e) => h(e.payload)),
  onError: (h: (p: ParakeetError) => void): Promise<UnlistenFn> =>
    listen<ParakeetError>(PARAKEET_ERROR_EVENT, (e) => h(e.payload)),
};

// The client the Parakeet model manager talks through.
export const ParakeetAPI = parakeetService;
