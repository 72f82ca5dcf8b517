// Client of the settings commands behind the page's configuration store: the saved model,
// transcript and recording choices, provider keys, the language preference, notification settings,
// the storage folders, the local Ollama models and the core's model-configuration updates.
import { emit, invoke, listen, type UnlistenFn } from '@/core/bridge';
import type { LLMProviderId } from '@/lib/llmProviders';

export type SummaryProvider = LLMProviderId;

export interface ModelConfig {
  provider: SummaryProvider | string;
  model: string;
  whisperModel: string;
  ollamaEndpoint: string | null;
  apiKey?: string | null;
  customOpenAIEndpoint?: string | null;
  customOpenAIModel?: string | null;
  customOpenAIApiKey?: string | null;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
  customOpenAIDisplayName?: string | null;
}

export interface OllamaModel {
  name: string;
  [key: string]: unknown;
}

export type NotificationSettings = Record<string, unknown>;

export interface StorageLocations {
  database: string;
  models: string;
  recordings: string;
}

export const MODEL_CONFIG_UPDATED = 'model-config-updated';

export interface SavedModelConfig {
  provider?: string;
  model?: string;
  whisperModel?: string;
  apiKey?: string | null;
  ollamaEndpoint?: string | null;
}

export interface TranscriptConfigRecord {
  provider?: string;
  model?: string;
  apiKey?: string | null;
}

export interface RecordingPreferences {
  preferred_mic_device?: string | null;
  preferred_system_device?: string | null;
  [key: string]: unknown;
}

export interface CustomOpenAIConfig {
  displayName?: string | null;
  endpoint: string;
  apiKey?: string | null;
  model: string;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
}

export const configService = {
  getTranscriptConfig: () => invoke<TranscriptConfigRecord | null>('api_get_transcript_config'),
  getModelConfig: () => invoke<SavedModelConfig | null>('api_get_model_config'),
  saveModelConfig: (config: {
    provider: string;
    model: string;
    whisperModel: string;
    apiKey: string | null;
    ollamaEndpoint: string | null;
  }) => invoke('api_save_model_config', { ...config }),
  getRecordingPreferences: () => invoke<RecordingPreferences | null>('get_recording_preferences'),
  getCustomOpenAIConfig: () => invoke<CustomOpenAIConfig | null>('api_get_custom_openai_config'),
  getApiKey: (provider: string) => invoke<string | null>('api_get_api_key', { provider }),
  getOllamaModels: (endpoint: string | null) => invoke<OllamaModel[]>('get_ollama_models', { endpoint }),
  setLanguagePreference: (language: string) => invoke('set_language_preference', { language }),
  getNotificationSettings: () => invoke<NotificationSettings>('get_notification_settings'),
  setNotificationSettings: (settings: NotificationSettings) => invoke('set_notification_settings', { settings }),

  // The three folders are asked for together; one failure fails the whole read.
  async getStorageLocations(): Promise<StorageLocations> {
    const [database, models, recordings] = await Promise.all([
      invoke<string>('get_database_directory'),
      invoke<string>('whisper_get_models_directory'),
      invoke<string>('get_default_recordings_folder_path'),
    ]);
    return { database, models, recordings };
  },

  announceModelConfig: (config: ModelConfig) => emit(MODEL_CONFIG_UPDATED, config),
  // Saves the summary model and then tells every listener of the change.
  saveAndAnnounceModelConfig: async (config: ModelConfig): Promise<void> => {
    await configService.saveModelConfig({
      provider: config.provider,
      model: config.model,
      whisperModel: config.whisperModel,
      apiKey: config.apiKey ?? null,
      ollamaEndpoint: config.ollamaEndpoint ?? null,
    });
    await configService.announceModelConfig(config);
  },
  onModelConfigUpdated: (h: (record: ModelConfig) => void): Promise<UnlistenFn> =>
    listen<ModelConfig>(MODEL_CONFIG_UPDATED, (e) => h(e.payload)),

  saveTranscriptConfig: (provider: string, model: string, apiKey: string | null) =>
    invoke<void>('api_save_transcript_config', { provider, model, apiKey }),
};
