import { invoke } from '@/core/bridge';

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

// The read commands of the settings the configuration store loads.
export const configService = {
  getTranscriptConfig: () => invoke<TranscriptConfigRecord | null>('api_get_transcript_config'),
  getModelConfig: () => invoke<SavedModelConfig | null>('api_get_model_config'),
  getRecordingPreferences: () => invoke<RecordingPreferences | null>('get_recording_preferences'),
  getCustomOpenAIConfig: () => invoke<CustomOpenAIConfig | null>('api_get_custom_openai_config'),
};
