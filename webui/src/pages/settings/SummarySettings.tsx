// The Summary tab: the auto-summary switch, the summary-language card and the frame of the summary
// model settings, which loads the stored configuration, saves it and follows updates from other pages.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { Switch } from '@/components/ui/switch';
import { DEFAULT_MODEL_CONFIG, useConfig } from '@/contexts/ConfigContext';
import { maskSecrets } from '@/lib/secrets';
import { configService, type ModelConfig } from '@/services/configService';
import { ModelSettingsSlot } from './ModelSettingsSlot';
import { SummaryLanguageCard } from './SummaryLanguageCard';

export function Card({ title, line, children }: { title: string; line?: string; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-3 rounded-lg border p-4">
      <div>
        <h3 className="font-semibold">{title}</h3>
        {line && <p className="text-sm text-muted-foreground">{line}</p>}
      </div>
      {children}
    </section>
  );
}

const orNull = <T,>(value: T | null | undefined | ''): T | null => (value === undefined || value === '' ? null : value);

// The stored summary configuration, completed by its key and, for a custom endpoint, its settings.
async function loadModelConfig(base: ModelConfig): Promise<ModelConfig | null> {
  const saved = await configService.getModelConfig();
  if (!saved?.provider) return null;
  const provider = saved.provider;
  let next: ModelConfig = {
    ...base,
    provider,
    model: saved.model ?? base.model,
    whisperModel: saved.whisperModel ?? base.whisperModel,
    apiKey: saved.apiKey ?? null,
    ollamaEndpoint: saved.ollamaEndpoint ?? null,
  };
  if (provider !== 'ollama' && provider !== 'builtin-ai' && !next.apiKey) {
    try {
      next = { ...next, apiKey: (await configService.getApiKey(provider)) || null };
    } catch (e) {
      console.error('Failed to fetch API key:', e);
    }
  }
  if (provider === 'custom-openai') {
    try {
      const custom = await configService.getCustomOpenAIConfig();
      if (custom) {
        next = {
          ...next,
          customOpenAIDisplayName: orNull(custom.displayName),
          customOpenAIEndpoint: orNull(custom.endpoint),
          customOpenAIModel: orNull(custom.model),
          customOpenAIApiKey: orNull(custom.apiKey),
          maxTokens: orNull(custom.maxTokens),
          temperature: orNull(custom.temperature),
          topP: orNull(custom.topP),
          model: custom.model || next.model,
        };
      }
    } catch (e) {
      console.error('Failed to fetch custom OpenAI config:', e);
    }
  }
  return next;
}

export function SummaryModelSettings() {
  const [modelConfig, setModelConfig] = useState<ModelConfig>({ ...DEFAULT_MODEL_CONFIG, apiKey: null });
  // The settings show once the stored record is in: a record arriving after the user's first change
  // would otherwise put the stored provider back over the one just chosen.
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let live = true;
    loadModelConfig({ ...DEFAULT_MODEL_CONFIG, apiKey: null })
      .then((loaded) => {
        if (live && loaded) setModelConfig(loaded);
      })
      .catch((e: unknown) => {
        console.error('Failed to fetch model config:', e);
        if (live) toast.error('Failed to load model settings');
      })
      .finally(() => live && setReady(true));
    let off: (() => void) | null = null;
    configService
      .onModelConfigUpdated((record) => {
        if (!live) return;
        console.log('SummaryModelSettings received model-config-updated event:', maskSecrets(record));
        setModelConfig(record);
      })
      .then((unlisten) => {
        if (live) off = unlisten;
        else unlisten();
      })
      .catch((e: unknown) => console.error('Failed to listen for model config updates:', e));
    return () => {
      live = false;
      off?.();
    };
  }, []);

  const onSave = useCallback(async (config: ModelConfig) => {
    try {
      await configService.saveAndAnnounceModelConfig(config);
      setModelConfig(config);
      toast.success('Model settings saved successfully');
    } catch (e) {
      console.error('Error saving model config:', e);
      toast.error('Failed to save model settings');
    }
  }, []);

  return (
    <Card title="Summary Model Configuration" line="Configure the AI model used for generating meeting summaries.">
      {ready && (
        <ModelSettingsSlot modelConfig={modelConfig} setModelConfig={setModelConfig} onSave={onSave} skipInitialFetch />
      )}
    </Card>
  );
}

export function SummarySettings() {
  const { isAutoSummary, toggleIsAutoSummary } = useConfig();
  return (
    <div className="flex flex-col gap-6">
      <Card title="Auto Summary" line="Auto Generating summary after meeting completion(Stopping)">
        <Switch aria-label="Auto Summary" checked={isAutoSummary} onCheckedChange={toggleIsAutoSummary} />
      </Card>
      <SummaryLanguageCard />
      <SummaryModelSettings />
    </div>
  );
}
