// Client of the Whisper engine's model commands and download events (`WhisperAPI`).
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const WHISPER_PROGRESS_EVENT = 'model-download-progress';
export const WHISPER_COMPLETE_EVENT = 'model-download-complete';
export const WHISPER_ERROR_EVENT = 'model-download-error';

// "Available" or "Missing", or an object with one member.
export type ModelStatus =
  | 'Available'
  | 'Missing'
  | { Downloading: { progress: number } }
  | { Error: string }
  | { Corrupted: { file_size: number; expected_min_size: number } };

export interface WhisperModelEntry {
  name: string;
  path: string;
  size_mb: number;
  description: string;
  status: ModelStatus;
  accuracy: string;
  speed: string;
}

export interface WhisperProgress {
  modelName: string;
  progress: number;
}
export interface WhisperComplete {
  modelName: string;
}
export interface WhisperError {
  modelName: string;
  error?: string;
}

export const WhisperAPI = {
  init: () => invoke<void>('whisper_init'),
  getAvailableModels: () => invoke<WhisperModelEntry[]>('whisper_get_available_models'),
  downloadModel: (modelName: string) => invoke<void>('whisper_download_model', { modelName }),
  cancelDownload: (modelName: string) => invoke<string>('whisper_cancel_download', { modelName }),
  deleteCorruptedModel: (modelName: string) => invoke<void>('whisper_delete_corrupted_model', { modelName }),
  onProgress: (h: (p: WhisperProgress) => void): Promise<UnlistenFn> =>
    listen<WhisperProgress>(WHISPER_PROGRESS_EVENT, (e) => h(e.payload)),
  onComplete: (h: (p: WhisperComplete) => void): Promise<UnlistenFn> =>
    listen<WhisperComplete>(WHISPER_COMPLETE_EVENT, (e) => h(e.payload)),
  onError: (h: (p: WhisperError) => void): Promise<UnlistenFn> =>
    listen<WhisperError>(WHISPER_ERROR_EVENT, (e) => h(e.payload)),
};
