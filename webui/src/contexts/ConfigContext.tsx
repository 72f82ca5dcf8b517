// The page's shared store of settings. It loads everything once at mount, keeps it in memory for all
// pages, and persists only the few values it owns (language, display switches, beta flags).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import Analytics from '@/lib/analytics';
import { loadBetaFeatures, saveBetaFeatures, type BetaFeatureKey, type BetaFeatures } from '@/lib/betaFeatures';
import { KEYED_PROVIDERS, LLM_PROVIDERS, isKeyedProvider, type KeyedProviderId } from '@/lib/llmProviders';
import { PROVIDER_MODEL_MAP_KEY, rememberProviderModel } from '@/lib/providerModelMap';
import { maskSecrets } from '@/lib/secrets';
import { databaseReadiness } from '@/services/databaseReadiness';
import {
  configService,
  type ModelConfig,
  type NotificationSettings,
  type OllamaModel,
  type StorageLocations,
} from '@/services/configService';

export interface TranscriptModelConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

export type ProviderApiKeys = Record<KeyedProviderId, string | null>;

const keysOf = (keys: readonly (string | null | undefined)[]): ProviderApiKeys =>
  Object.fromEntries(KEYED_PROVIDERS.map((provider, i) => [provider, keys[i] ?? null])) as ProviderApiKeys;

export interface SelectedDevices {
  micDevice: string | null;
  systemDevice: string | null;
}

export const DEFAULT_MODEL_CONFIG: ModelConfig = {
  provider: 'ollama',
  model: 'llama3.2:latest',
  whisperModel: 'large-v3',
  ollamaEndpoint: null,
};
export const DEFAULT_TRANSCRIPT_CONFIG: TranscriptModelConfig = {
  provider: 'parakeet',
  model: 'parakeet-tdt-0.6b-v3-int8',
  apiKey: null,
};
export { PROVIDER_MODEL_MAP_KEY };
export const CONFIDENCE_INDICATOR_CHANGED = 'confidenceIndicatorChanged';

export interface ConfigContextValue {
  modelConfig: ModelConfig;
  setModelConfig: (config: ModelConfig | ((prev: ModelConfig) => ModelConfig)) => void;
  isModelConfigLoading: boolean;
  transcriptModelConfig: TranscriptModelConfig;
  // False until the stored transcription choice has been read (or could not be): until then the
  // configuration is the default, not the user's.
  isTranscriptConfigLoaded: boolean;
  setTranscriptModelConfig: (config: TranscriptModelConfig) => void;
  providerApiKeys: ProviderApiKeys;
  updateProviderApiKey: (provider: keyof ProviderApiKeys, key: string | null) => void;
  models: OllamaModel[];
  modelOptions: Record<string, string[]>;
  error: string;
  selectedDevices: SelectedDevices;
  setSelectedDevices: (devices: SelectedDevices) => void;
  selectedLanguage: string;
  setSelectedLanguage: (code: string) => Promise<void>;
  showConfidenceIndicator: boolean;
  toggleConfidenceIndicator: (flag: boolean) => void;
  isAutoSummary: boolean;
  toggleIsAutoSummary: (flag: boolean) => void;
  betaFeatures: BetaFeatures;
  toggleBetaFeature: (key: BetaFeatureKey, enabled: boolean) => void;
  notificationSettings: NotificationSettings | null;
  storageLocations: StorageLocations | null;
  isLoadingPreferences: boolean;
  loadPreferences: () => Promise<void>;
  updateNotificationSettings: (settings: NotificationSettings) => Promise<void>;
}

const ConfigContext = createContext<ConfigContextValue | null>(null);

function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocal(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    console.warn(`[ConfigContext] Failed to store ${key}:`, error);
  }
}

// The model names each summary provider offers; Ollama's come from the local server.
export function deriveModelOptions(models: OllamaModel[]): Record<string, string[]> {
  return Object.fromEntries(
    LLM_PROVIDERS.map((p) => [p.id, p.id === 'ollama' ? models.map((m) => m.name) : [...p.presetModels]]),
  );
}

export function ConfigProvider({ children }: { children: ReactNode }) {
  const [modelConfig, setModelConfig] = useState<ModelConfig>(DEFAULT_MODEL_CONFIG);
  const [isModelConfigLoading, setIsModelConfigLoading] = useState(true);
  const [transcriptModelConfig, setTranscriptModelConfig] = useState<TranscriptModelConfig>(DEFAULT_TRANSCRIPT_CONFIG);
  const [isTranscriptConfigLoaded, setIsTranscriptConfigLoaded] = useState(false);
  const [providerApiKeys, setProviderApiKeys] = useState<ProviderApiKeys>(() => keysOf([]));
  const [models, setModels] = useState<OllamaModel[]>([]);
  const [error, setError] = useState('');
  const [selectedDevices, setSelectedDevices] = useState<SelectedDevices>({ micDevice: null, systemDevice: null });
  const [selectedLanguage, setSelectedLanguageState] = useState<string>(() => readLocal('primaryLanguage') || 'auto');
  const [showConfidenceIndicator, setShowConfidenceIndicator] = useState<boolean>(() => {
    const stored = readLocal('showConfidenceIndicator');
    return stored === null ? true : stored === 'true';
  });
  const [isAutoSummary, setIsAutoSummary] = useState<boolean>(() => readLocal('isAutoSummary') === 'true');
  const [betaFeatures, setBetaFeatures] = useState<BetaFeatures>(() => loadBetaFeatures());
  const [notificationSettings, setNotificationSettings] = useState<NotificationSettings | null>(null);
  const [storageLocations, setStorageLocations] = useState<StorageLocations | null>(null);
  const [isLoadingPreferences, setIsLoadingPreferences] = useState(false);
  const preferencesLoaded = useRef(false);
  const preferencesRunning = useRef(false);
  const languageAtMount = useRef(selectedLanguage);

  // Ollama models: once the stored provider is known, while it is Ollama, and again whenever the
  // endpoint changes. Until the stored record has loaded the provider is only the default, and asking
  // then would report a missing Ollama server to a user who chose another provider.
  const usesOllama = !isModelConfigLoading && modelConfig.provider === 'ollama';
  useEffect(() => {
    if (!usesOllama) return;
    let stale = false;
    configService
      .getOllamaModels(modelConfig.ollamaEndpoint || null)
      .then((list) => {
        if (stale) return;
        setModels(Array.isArray(list) ? list : []);
        setError('');
      })
      .catch((e: unknown) => {
        if (stale) return;
        console.error('[ConfigContext] Failed to load Ollama models:', e);
        setError(e instanceof Error ? e.message : 'Failed to load Ollama models');
      });
    return () => {
      stale = true;
    };
  }, [usesOllama, modelConfig.ollamaEndpoint]);

  useEffect(() => {
    let unmounted = false;

    // The three settings reads need the database, which a first launch has only after the onboarding.
    const ready = databaseReadiness.whenReady();
    ready
      .then(() => (unmounted ? null : configService.getTranscriptConfig()))
      .then((record) => {
        if (unmounted || !record) return;
        setTranscriptModelConfig({
          provider: record.provider || 'parakeet',
          model: record.model || 'parakeet-tdt-0.6b-v3-int8',
          apiKey: record.apiKey || null,
        });
      })
      .catch((e: unknown) => console.error('[ConfigContext] Failed to load transcript config:', e))
      .finally(() => {
        if (!unmounted) setIsTranscriptConfigLoaded(true);
      });

    const language = languageAtMount.current;
    if (language) {
      configService
        .setLanguagePreference(language)
        .then(() => console.log('[ConfigContext] Language preference applied:', language))
        .catch((e: unknown) => console.error('[ConfigContext] Failed to apply language preference:', e));
    }

    (async () => {
      try {
        await ready;
        if (unmounted) return;
        const saved = await configService.getModelConfig();
        if (unmounted || !saved?.provider) return;
        const provider = saved.provider;
        if (provider === 'custom-openai') {
          let custom = null;
          try {
            custom = await configService.getCustomOpenAIConfig();
          } catch (e) {
            console.error('[ConfigContext] Failed to fetch custom OpenAI config:', e);
          }
          if (unmounted) return;
          if (custom) {
            const name = custom.model || saved.model || '';
            setModelConfig((prev) => ({
              ...prev,
              provider,
              model: name || prev.model,
              whisperModel: saved.whisperModel ?? prev.whisperModel,
              customOpenAIEndpoint: custom.endpoint,
              customOpenAIModel: custom.model,
              customOpenAIApiKey: custom.apiKey ?? null,
              maxTokens: custom.maxTokens ?? null,
              temperature: custom.temperature ?? null,
              topP: custom.topP ?? null,
            }));
            if (name) rememberProviderModel('custom-openai', name);
            return;
          }
        }
        setModelConfig((prev) => ({
          ...prev,
          provider,
          model: saved.model ?? prev.model,
          whisperModel: saved.whisperModel ?? prev.whisperModel,
          ollamaEndpoint: saved.ollamaEndpoint ?? null,
        }));
        if (saved.model) rememberProviderModel(provider, saved.model);
      } catch (e) {
        console.error('[ConfigContext] Failed to load model config:', e);
      } finally {
        if (!unmounted) setIsModelConfigLoading(false);
      }
    })();

    ready
      .then(() =>
        Promise.all(
          KEYED_PROVIDERS.map((provider) =>
            unmounted
              ? null
              : configService.getApiKey(provider).then(
                  (key) => key || null,
                  () => null,
                ),
          ),
        ),
      )
      .then((keys) => {
        if (!unmounted) setProviderApiKeys(keysOf(keys));
      });

    configService
      .getRecordingPreferences()
      .then((prefs) => {
        if (unmounted || !prefs) return;
        if (prefs.preferred_mic_device || prefs.preferred_system_device) {
          setSelectedDevices({
            micDevice: prefs.preferred_mic_device ?? null,
            systemDevice: prefs.preferred_system_device ?? null,
          });
          console.log('Loaded device preferences:', prefs);
        }
      })
      .catch((e: unknown) => console.log('No device preferences found or failed to load:', e));

    let off: (() => void) | null = null;
    configService
      .onModelConfigUpdated((record) => {
        if (unmounted || !record || typeof record !== 'object') return;
        console.log('[ConfigContext] Model config updated:', maskSecrets(record));
        setModelConfig(record);
        const provider = record.provider;
        if (record.apiKey && provider !== 'custom-openai' && isKeyedProvider(provider)) {
          setProviderApiKeys((keys) => ({ ...keys, [provider]: record.apiKey ?? null }));
        }
      })
      .then((unlisten) => {
        if (unmounted) unlisten();
        else off = unlisten;
      })
      .catch((e: unknown) => console.error('[ConfigContext] Failed to listen for model config updates:', e));

    return () => {
      unmounted = true;
      off?.();
    };
  }, []);

  const updateProviderApiKey = useCallback((provider: keyof ProviderApiKeys, key: string | null) => {
    setProviderApiKeys((keys) => ({ ...keys, [provider]: key }));
  }, []);

  const setSelectedLanguage = useCallback(async (code: string) => {
    await configService.setLanguagePreference(code);
    setSelectedLanguageState(code);
    writeLocal('primaryLanguage', code);
  }, []);

  const toggleConfidenceIndicator = useCallback((flag: boolean) => {
    setShowConfidenceIndicator(flag);
    writeLocal('showConfidenceIndicator', flag ? 'true' : 'false');
    window.dispatchEvent(new CustomEvent(CONFIDENCE_INDICATOR_CHANGED, { detail: flag }));
  }, []);

  const toggleIsAutoSummary = useCallback((flag: boolean) => {
    setIsAutoSummary(flag);
    writeLocal('isAutoSummary', flag ? 'true' : 'false');
  }, []);

  const toggleBetaFeature = useCallback((key: BetaFeatureKey, enabled: boolean) => {
    setBetaFeatures((flags) => {
      const next = { ...flags, [key]: enabled };
      saveBetaFeatures(next);
      return next;
    });
    Analytics.track('beta_feature_toggled', { feature: key, enabled: enabled ? 'true' : 'false' }).catch(
      (e: unknown) => console.error('Failed to track beta feature toggle:', e),
    );
  }, []);

  const loadPreferences = useCallback(async () => {
    if (preferencesLoaded.current || preferencesRunning.current) return;
    preferencesRunning.current = true;
    setIsLoadingPreferences(true);
    try {
      try {
        setNotificationSettings(await configService.getNotificationSettings());
      } catch (e) {
        console.error('[ConfigContext] Failed to load notification settings:', e);
        setNotificationSettings(null);
      }
      try {
        setStorageLocations(await configService.getStorageLocations());
        preferencesLoaded.current = true;
      } catch (e) {
        console.error('[ConfigContext] Failed to load preferences:', e);
      }
    } finally {
      preferencesRunning.current = false;
      setIsLoadingPreferences(false);
    }
  }, []);

  const updateNotificationSettings = useCallback(async (settings: NotificationSettings) => {
    try {
      await configService.setNotificationSettings(settings);
      setNotificationSettings(settings);
    } catch (e) {
      console.error('[ConfigContext] Failed to update notification settings:', e);
      throw e;
    }
  }, []);

  const modelOptions = useMemo(() => deriveModelOptions(models), [models]);

  const value: ConfigContextValue = {
    modelConfig,
    setModelConfig,
    isModelConfigLoading,
    transcriptModelConfig,
    isTranscriptConfigLoaded,
    setTranscriptModelConfig,
    providerApiKeys,
    updateProviderApiKey,
    models,
    modelOptions,
    error,
    selectedDevices,
    setSelectedDevices,
    selectedLanguage,
    setSelectedLanguage,
    showConfidenceIndicator,
    toggleConfidenceIndicator,
    isAutoSummary,
    toggleIsAutoSummary,
    betaFeatures,
    toggleBetaFeature,
    notificationSettings,
    storageLocations,
    isLoadingPreferences,
    loadPreferences,
    updateNotificationSettings,
  };

  return <ConfigContext.Provider value={value}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigContextValue {
  const value = useContext(ConfigContext);
  if (!value) throw new Error('useConfig must be used within a ConfigProvider');
  return value;
}

// The configuration context when a provider is mounted above, else null (for panels that can also
// run on props alone).
export function useOptionalConfig(): ConfigContextValue | null {
  return useContext(ConfigContext);
}
