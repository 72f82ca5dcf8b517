// Client of the commands behind the summary model settings: the cloud providers' model lists, the
// Ollama pull, the built-in engine's catalogue and downloads, the custom endpoint's record and its
// connection test, and opening a download page in the user's browser.
import { invoke } from '@/core/bridge';
import { builtinAiService } from '@/services/builtinAiService';

// The catalogue's record types belong to the built-in models' client; the settings import them here too.
export type { BuiltInModelEntry, BuiltInModelStatus } from '@/services/builtinAiService';

export interface ProviderModel {
  id: string;
  [key: string]: unknown;
}

export interface OllamaListedModel {
  id: string;
  name: string;
  size: string;
  [key: string]: unknown;
}

export interface CustomOpenAISettings {
  endpoint: string;
  apiKey: string | null;
  model: string;
  maxTokens: number | null;
  temperature: number | null;
  topP: number | null;
}

export interface ConnectionTestResult {
  message?: string;
  [key: string]: unknown;
}

export const summaryModelService = {
  getOpenAIModels: (apiKey: string) => invoke<ProviderModel[]>('get_openai_models', { apiKey }),
  getAnthropicModels: (apiKey: string) => invoke<ProviderModel[]>('get_anthropic_models', { apiKey }),
  getGroqModels: (apiKey: string) => invoke<ProviderModel[]>('get_groq_models', { apiKey }),
  getOpenRouterModels: () => invoke<ProviderModel[]>('get_openrouter_models'),
  getOllamaModels: (endpoint: string | null) => invoke<OllamaListedModel[]>('get_ollama_models', { endpoint }),
  pullOllamaModel: (modelName: string, endpoint: string | null) =>
    invoke<void>('pull_ollama_model', { modelName, endpoint }),
  // The core has no such command; the settings ask for it anyway and log the refusal.
  getAutoGenerateSetting: () => invoke<unknown>('api_get_auto_generate_setting'),
  listBuiltInModels: () => builtinAiService.listModels(),
  downloadBuiltInModel: (modelName: string) => invoke<void>('builtin_ai_download_model', { modelName }),
  cancelBuiltInDownload: (modelName: string) => invoke<void>('builtin_ai_cancel_download', { modelName }),
  deleteBuiltInModel: (modelName: string) => invoke<void>('builtin_ai_delete_model', { modelName }),
  saveCustomOpenAIConfig: (settings: CustomOpenAISettings) =>
    invoke<unknown>('api_save_custom_openai_config', { ...settings }),
  testCustomOpenAIConnection: (endpoint: string, apiKey: string | null, model: string) =>
    invoke<ConnectionTestResult | null>('api_test_custom_openai_connection', { endpoint, apiKey, model }),
  openExternalUrl: (url: string) => invoke<void>('open_external_url', { url }),
};

export const OLLAMA_DOWNLOAD_PAGE = 'https://ollama.com/download';
