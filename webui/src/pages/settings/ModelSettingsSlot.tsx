// The summary model settings inside the Summary tab: they edit `modelConfig` through
// `setModelConfig` and hand the finished record to `onSave`; the tab has loaded the record itself,
// so the panel skips its own fetch.
import type { Dispatch, SetStateAction } from 'react';
import { ModelSettingsModal } from '@/components/summaryModels/ModelSettingsModal';
import type { ModelConfig } from '@/services/configService';

export interface ModelSettingsSlotProps {
  modelConfig: ModelConfig;
  setModelConfig: Dispatch<SetStateAction<ModelConfig>>;
  onSave: (config: ModelConfig) => Promise<void>;
  skipInitialFetch: boolean;
}

export function ModelSettingsSlot({ modelConfig, setModelConfig, onSave, skipInitialFetch }: ModelSettingsSlotProps) {
  return (
    <ModelSettingsModal
      modelConfig={modelConfig}
      setModelConfig={setModelConfig}
      onSave={(config) => void onSave(config)}
      skipInitialFetch={skipInitialFetch}
    />
  );
}
