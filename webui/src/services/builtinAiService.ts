// Client of the built-in summary models: the catalogue, the model recommended for this machine,
// whether a model's file is in place, its download and the download's progress events.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export type BuiltInModelStatus =
  | { type: 'not_downloaded' }
  | { type: 'downloading'; progress?: number }
  | { type: 'available' }
  | { type: 'corrupted'; file_size?: number; expected_min_size?: number }
  | { type: 'error'; message?: string; progress?: number }
  | { Error: string; type?: undefined };

export interface BuiltInModelEntry {
  name: string;
  display_name?: string | null;
  description?: string | null;
  size_mb: number;
  context_size: number;
  status: BuiltInModelStatus;
}

export const BUILTIN_AI_PROGRESS_EVENT = 'builtin-ai-download-progress';

export interface BuiltinAiProgress {
  model: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
  error?: string;
}

export const builtinAiService = {
  listModels: () => invoke<BuiltInModelEntry[]>('builtin_ai_list_models'),
  getRecommendedModel: () => invoke<string>('builtin_ai_get_recommended_model'),
  isModelReady: (modelName: string) => invoke<boolean>('builtin_ai_is_model_ready', { modelName, refresh: true }),
  downloadModel: (modelName: string) => invoke<void>('builtin_ai_download_model', { modelName }),
  onProgress: (h: (p: BuiltinAiProgress) => void): Promise<UnlistenFn> =>
    listen<BuiltinAiProgress>(BUILTIN_AI_PROGRESS_EVENT, (e) => h(e.payload)),
};
