// Place of the summary model settings panel inside the Summary tab: it edits `modelConfig` through
// `setModelConfig` and hands the finished record to `onSave`; the tab has loaded the record itself,
// so the panel skips its own fetch.
import type { Dispatch, SetStateAction } from 'react';
import type { ModelConfig } from '@/services/configService';

export interface ModelSettingsSlotProps {
  modelConfig: ModelConfig;
  setModelConfig: Dispatch<SetStateAction<ModelConfig>>;
  onSave: (config: ModelConfig) => Promise<void>;
  skipInitialFetch: boolean;
}

export function ModelSettingsSlot({ skipInitialFetch }: ModelSettingsSlotProps) {
  return <div data-slot="model-settings" data-skip-initial-fetch={skipInitialFetch} />;
}
