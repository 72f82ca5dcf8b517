// The core's reports on Ollama model pulls.
import { listen, type UnlistenFn } from '@/core/bridge';

export interface OllamaPullEvent {
  modelName: string;
  progress?: number;
  error?: string;
}

export const ollamaService = {
  onDownloadProgress: (h: (p: OllamaPullEvent) => void): Promise<UnlistenFn> =>
    listen<OllamaPullEvent>('ollama-model-download-progress', (e) => h(e.payload)),
  onDownloadComplete: (h: (p: OllamaPullEvent) => void): Promise<UnlistenFn> =>
    listen<OllamaPullEvent>('ollama-model-download-complete', (e) => h(e.payload)),
  onDownloadError: (h: (p: OllamaPullEvent) => void): Promise<UnlistenFn> =>
    listen<OllamaPullEvent>('ollama-model-download-error', (e) => h(e.payload)),
};
