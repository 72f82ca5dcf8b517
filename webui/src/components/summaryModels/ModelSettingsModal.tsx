// The summary model settings: provider and model, provider keys, Ollama, a custom OpenAI-compatible
// endpoint and the built-in models. Save hands the finished record to the page that mounts the panel,
// which stores and broadcasts it; the panel itself stores only the custom endpoint's settings and the
// last model used with each provider.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { toast } from 'sonner';
import { Button } from '@/components/ui/button';
import { useOptionalConfig, type ProviderApiKeys } from '@/contexts/ConfigContext';
import { isBuiltInAvailable } from '@/lib/builtinModels';
import { LLM_PROVIDERS, isKeyedProvider } from '@/lib/llmProviders';
import { readProviderModelMap, rememberProviderModel, writeProviderModelMap } from '@/lib/providerModelMap';
import { maskSecrets } from '@/lib/secrets';
import { configService, type ModelConfig } from '@/services/configService';
import { summaryModelService, type ProviderModel } from '@/services/summaryModelService';
import { ApiKeyField } from './ApiKeyField';
import { BuiltInModelList } from './BuiltInModelList';
import { CustomOpenAIFields, customFieldsFrom, customSettingsOf, type CustomFields } from './CustomOpenAIFields';
import { ModelPicker } from './ModelPicker';
import { OllamaModelPanel } from './OllamaModelPanel';
import { useOllamaModels } from './useOllamaModels';

export const SUMMARY_PROVIDERS: readonly { id: string; label: string }[] = LLM_PROVIDERS.map(({ id, label }) => ({
  id,
  label,
}));

export const FALLBACK_MODELS: Readonly<Record<string, readonly string[]>> = {
  openai: ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-4', 'gpt-3.5-turbo', 'o1', 'o1-mini', 'o3', 'o3-mini'],
  claude: [
    'claude-sonnet-4-5-20250929',
    'claude-haiku-4-5-20251001',
    'claude-opus-4-5-20251101',
    'claude-3-5-sonnet-latest',
  ],
  groq: ['llama-3.3-70b-versatile', 'llama-3.1-70b-versatile', 'mixtral-8x7b-32768', 'gemma2-9b-it'],
};

const needsKey = isKeyedProvider;

// The providers whose lists are fetched with the key, with their commands and log texts.
const KEYED_LISTS = {
  openai: { fetch: summaryModelService.getOpenAIModels, failure: 'Error loading OpenAI models:' },
  claude: { fetch: summaryModelService.getAnthropicModels, failure: 'Error loading Claude models:' },
  groq: { fetch: summaryModelService.getGroqModels, failure: 'Error loading Groq models:' },
} as const;
type KeyedList = keyof typeof KEYED_LISTS;
type FetchedLists = Record<KeyedList | 'openrouter', string[]>;

const idsOf = (list: ProviderModel[] | null | undefined): string[] =>
  Array.isArray(list) ? list.map((m) => m?.id).filter((id): id is string => typeof id === 'string') : [];

export interface ModelSettingsModalProps {
  modelConfig?: ModelConfig;
  setModelConfig?: (config: ModelConfig | ((prev: ModelConfig) => ModelConfig)) => void;
  onSave: (config: ModelConfig) => void;
  skipInitialFetch?: boolean;
  layout?: 'inline' | 'dialog';
}

const NO_CONFIG: ModelConfig = { provider: 'ollama', model: '', whisperModel: '', ollamaEndpoint: null };

export function ModelSettingsModal({
  modelConfig: propConfig,
  setModelConfig: propSetConfig,
  onSave,
  skipInitialFetch = false,
  layout = 'inline',
}: ModelSettingsModalProps) {
  const context = useOptionalConfig();
  const config = context?.modelConfig ?? propConfig ?? NO_CONFIG;
  const [ownConfig, setOwnConfig] = useState<ModelConfig>(config);
  const modelConfig = context || propSetConfig ? config : ownConfig;
  const setConfig = useMemo(
    () => context?.setModelConfig ?? propSetConfig ?? setOwnConfig,
    [context?.setModelConfig, propSetConfig],
  );
  const providerKeys: ProviderApiKeys | null = context?.providerApiKeys ?? null;
  const updateProviderApiKey = context?.updateProviderApiKey;
  const provider = modelConfig.provider;

  const [apiKey, setApiKey] = useState(modelConfig.apiKey ?? '');
  const [locked, setLocked] = useState((modelConfig.apiKey ?? '') !== '');
  const [lists, setLists] = useState<FetchedLists>({ openai: [], claude: [], groq: [], openrouter: [] });
  const [loadingLists, setLoadingLists] = useState<Record<KeyedList | 'openrouter', boolean>>({
    openai: false,
    claude: false,
    groq: false,
    openrouter: false,
  });
  const [builtInNames, setBuiltInNames] = useState<string[]>([]);
  const [custom, setCustom] = useState<CustomFields>(() =>
    customFieldsFrom({
      endpoint: modelConfig.customOpenAIEndpoint,
      model: modelConfig.customOpenAIModel,
      apiKey: modelConfig.customOpenAIApiKey,
      maxTokens: modelConfig.maxTokens,
      temperature: modelConfig.temperature,
      topP: modelConfig.topP,
    }),
  );
  const openRouterLoaded = useRef(false);
  const builtInLoaded = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const ollama = useOllamaModels({
    active: provider === 'ollama',
    configEndpoint: modelConfig.ollamaEndpoint,
    silentAutoFetch: skipInitialFetch,
  });

  const loadCustomConfig = useCallback(async (failure: string) => {
    try {
      const record = await configService.getCustomOpenAIConfig();
      if (alive.current && record) setCustom(customFieldsFrom(record));
    } catch (error) {
      console.error(failure, error);
    }
  }, []);

  // Loading at mount (unless the page has loaded the record itself).
  useEffect(() => {
    summaryModelService
      .getAutoGenerateSetting()
      .catch((error: unknown) => console.error('Failed to fetch auto-generate setting:', error));
    if (skipInitialFetch) return;
    (async () => {
      try {
        const saved = await configService.getModelConfig();
        if (!alive.current || !saved?.provider) return;
        const record = { ...NO_CONFIG, ...storedRecord(saved) } as ModelConfig;
        setConfig((prev) => ({ ...prev, ...record }));
        if (saved.provider !== 'ollama' && !saved.apiKey) {
          try {
            const key = await configService.getApiKey(saved.provider);
            if (alive.current && key) {
              setConfig((prev) => ({ ...prev, apiKey: key }));
              setApiKey(key);
              setLocked(true);
            }
          } catch (error) {
            console.error('Failed to fetch API key:', error);
          }
        }
        if (saved.provider === 'custom-openai') await loadCustomConfig('Failed to fetch custom OpenAI config:');
      } catch (error) {
        console.error('Failed to fetch model config:', error);
      }
    })();
    // Once per panel.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // With the context's keys, the field follows the key of the chosen provider.
  const contextKey = providerKeys && needsKey(provider) ? (providerKeys[provider] ?? '') : null;
  useEffect(() => {
    if (contextKey === null) return;
    setApiKey(contextKey);
    setLocked(contextKey.trim() !== '');
  }, [contextKey]);

  // Keyed lists follow the provider and its key.
  const trimmedKey = apiKey.trim();
  useEffect(() => {
    if (!(provider in KEYED_LISTS)) return;
    const which = provider as KeyedList;
    if (trimmedKey === '') {
      setLists((prev) => (prev[which].length === 0 ? prev : { ...prev, [which]: [] }));
      return;
    }
    let stale = false;
    setLoadingLists((prev) => ({ ...prev, [which]: true }));
    KEYED_LISTS[which]
      .fetch(trimmedKey)
      .then(
        (list) => !stale && setLists((prev) => ({ ...prev, [which]: idsOf(list) })),
        (error: unknown) => {
          console.error(KEYED_LISTS[which].failure, error);
          if (!stale) setLists((prev) => ({ ...prev, [which]: [] }));
        },
      )
      .finally(() => !stale && setLoadingLists((prev) => ({ ...prev, [which]: false })));
    return () => {
      stale = true;
      setLoadingLists((prev) => ({ ...prev, [which]: false }));
    };
  }, [provider, trimmedKey]);

  const optionsOf = useCallback(
    (p: string): string[] => {
      switch (p) {
        case 'ollama':
          return ollama.models.map((m) => m.name);
        case 'openai':
        case 'claude':
        case 'groq':
          return lists[p].length > 0 ? lists[p] : [...FALLBACK_MODELS[p]!];
        case 'openrouter':
          return lists.openrouter;
        case 'builtin-ai':
          return builtInNames;
        case 'custom-openai':
          return custom.model.trim() ? [custom.model.trim()] : [];
        default:
          return [];
      }
    },
    [ollama.models, lists, builtInNames, custom.model],
  );
  const options = useMemo(() => optionsOf(provider), [optionsOf, provider]);

  // A provider whose model is missing from its list gets its remembered model back when listed.
  useEffect(() => {
    if (options.length === 0 || (modelConfig.model && options.includes(modelConfig.model))) return;
    const remembered = readProviderModelMap()[provider];
    if (remembered && options.includes(remembered) && remembered !== modelConfig.model) {
      setConfig((prev) => (prev.provider === provider ? { ...prev, model: remembered } : prev));
    }
  }, [options, provider, modelConfig.model, setConfig]);

  const loadOpenRouter = () => {
    if (openRouterLoaded.current) return;
    openRouterLoaded.current = true;
    setLoadingLists((prev) => ({ ...prev, openrouter: true }));
    summaryModelService
      .getOpenRouterModels()
      .then(
        (list) => alive.current && setLists((prev) => ({ ...prev, openrouter: idsOf(list) })),
        (error: unknown) => console.error('Error loading OpenRouter models:', error),
      )
      .finally(() => alive.current && setLoadingLists((prev) => ({ ...prev, openrouter: false })));
  };

  const loadBuiltIn = () => {
    if (builtInLoaded.current) return;
    builtInLoaded.current = true;
    summaryModelService.listBuiltInModels().then(
      (list) => {
        if (!alive.current) return;
        const entries = Array.isArray(list) ? list : [];
        setBuiltInNames(entries.map((m) => m.name));
        const first = entries.find(isBuiltInAvailable);
        if (first) setConfig((prev) => (prev.provider === 'builtin-ai' && !prev.model ? { ...prev, model: first.name } : prev));
      },
      (error: unknown) => {
        builtInLoaded.current = false;
        console.error('Error loading Built-in AI models:', error);
        toast.error('Failed to load Built-in AI models');
      },
    );
  };

  const changeProvider = (next: string) => {
    const map = readProviderModelMap();
    if (modelConfig.model) {
      map[provider] = modelConfig.model;
      writeProviderModelMap(map);
    }
    const nextOptions = optionsOf(next);
    const remembered = map[next];
    const model = remembered && nextOptions.includes(remembered) ? remembered : (nextOptions[0] ?? '');
    setConfig((prev) => ({ ...prev, provider: next, model }));
    if (next === 'openrouter') loadOpenRouter();
    if (next === 'builtin-ai') loadBuiltIn();
    if (next === 'custom-openai') void loadCustomConfig('Failed to load custom OpenAI config:');
  };

  const pickModel = (model: string) => setConfig((prev) => ({ ...prev, model }));

  const customIncomplete = custom.endpoint.trim() === '' || custom.model.trim() === '';
  const saveDisabled =
    (needsKey(provider) && trimmedKey === '') ||
    (provider === 'ollama' && ollama.endpointChanged) ||
    (provider === 'custom-openai' && customIncomplete);

  const save = async () => {
    const settings = customSettingsOf(custom);
    if (provider === 'custom-openai') {
      try {
        await summaryModelService.saveCustomOpenAIConfig(settings);
      } catch (error) {
        console.error('Failed to save custom OpenAI configuration:', error);
        // The core's reason goes under the title: a refused key or endpoint says what to change.
        toast.error('Failed to save custom OpenAI configuration', { description: String(error) });
        return;
      }
    }
    const isCustom = provider === 'custom-openai';
    const next: ModelConfig = {
      ...modelConfig,
      apiKey: trimmedKey || null,
      ollamaEndpoint: provider === 'ollama' ? ollama.trimmedEndpoint || null : (modelConfig.ollamaEndpoint ?? null),
      customOpenAIEndpoint: isCustom ? settings.endpoint : null,
      customOpenAIModel: isCustom ? settings.model : null,
      customOpenAIApiKey: isCustom ? settings.apiKey : null,
      maxTokens: isCustom ? settings.maxTokens : null,
      temperature: isCustom ? settings.temperature : null,
      topP: isCustom ? settings.topP : null,
      model: isCustom ? settings.model : modelConfig.model,
    };
    setConfig(next);
    console.log('ModelSettingsModal - handleSave - Updated ModelConfig:', maskSecrets(next));
    if (next.model) rememberProviderModel(provider, next.model);
    if (next.apiKey && !isCustom && needsKey(provider)) updateProviderApiKey?.(provider, next.apiKey);
    onSave(next);
  };

  return (
    <div className="space-y-4" data-testid="summary-model-settings">
      <div className="space-y-1">
        <label htmlFor="summary-provider" className="text-sm font-medium">
          Summarization Model
        </label>
        <select
          id="summary-provider"
          className="flex h-10 w-full rounded-md border border-input bg-background px-3 py-2 text-sm"
          value={provider}
          onChange={(e) => changeProvider(e.target.value)}
        >
          {!SUMMARY_PROVIDERS.some((p) => p.id === provider) && (
            <option value={provider} disabled>
              Select provider
            </option>
          )}
          {SUMMARY_PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </div>

      {provider !== 'builtin-ai' && provider !== 'custom-openai' && (
        <ModelPicker
          model={modelConfig.model}
          options={options}
          loading={provider in loadingLists && loadingLists[provider as KeyedList | 'openrouter']}
          onPick={pickModel}
        />
      )}

      {needsKey(provider) && (
        <ApiKeyField
          value={apiKey}
          locked={locked}
          onChange={(value) => setApiKey(value)}
          onLockedChange={setLocked}
        />
      )}

      {provider === 'ollama' && <OllamaModelPanel ollama={ollama} model={modelConfig.model} onSelect={pickModel} />}

      {provider === 'custom-openai' && <CustomOpenAIFields fields={custom} onChange={setCustom} />}

      {provider === 'builtin-ai' && (
        <BuiltInModelList selectedModel={modelConfig.model} onModelSelect={pickModel} layout={layout} />
      )}

      <div className="flex justify-end">
        <Button type="button" disabled={saveDisabled} onClick={() => void save()}>
          Save
        </Button>
      </div>
    </div>
  );
}

// The fields the core stores for the summary model, with an absent key and endpoint as null.
function storedRecord(saved: { provider?: string; model?: string; whisperModel?: string; apiKey?: string | null; ollamaEndpoint?: string | null }) {
  const out: Partial<ModelConfig> = { provider: saved.provider ?? 'ollama' };
  if (saved.model !== undefined) out.model = saved.model;
  if (saved.whisperModel !== undefined) out.whisperModel = saved.whisperModel;
  out.apiKey = saved.apiKey ?? null;
  out.ollamaEndpoint = saved.ollamaEndpoint ?? null;
  return out;
}
