import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useConfig, type ConfigContextValue } from '@/contexts/ConfigContext';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { useRecordingPostProcessing } from '@/contexts/RecordingPostProcessingContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { useTranscripts } from '@/contexts/TranscriptContext';
import { useTranslation, type TranslationContextValue } from '@/contexts/TranslationContext';
import { useUpdateCheckResult } from '@/contexts/UpdateCheckContext';
import { useAnalyticsConsent } from '@/contexts/AnalyticsConsentContext';
import { useOllamaDownload, type OllamaDownloadContextValue } from '@/contexts/OllamaDownloadContext';
import { useOnboarding } from '@/contexts/OnboardingContext';
import { DEFAULT_TRANSLATION_SETTINGS } from '@/lib/translation';
import { flush, installFakeCore } from '@/test/fakeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';

function errorOf(hook: () => unknown): string {
  let message = '';
  function Probe() {
    try {
      hook();
    } catch (e) {
      message = (e as Error).message;
    }
    return null;
  }
  render(<Probe />);
  return message;
}

// Renders the providers with a probe of the config context; the getter gives its latest value.
function renderConfigProbe(): () => ConfigContextValue {
  let config!: ConfigContextValue;
  function Probe() {
    config = useConfig();
    return null;
  }
  renderWithProviders(<Probe />);
  return () => config;
}

describe('providers', () => {
  afterEach(() => cleanup());

  it.each([
    [useRecordingState, 'useRecordingState must be used within a RecordingStateProvider'],
    [useConfig, 'useConfig must be used within a ConfigProvider'],
    [useSidebar, 'useSidebar must be used within a SidebarProvider'],
    [useTranslation, 'useTranslation must be used within a TranslationProvider'],
    [useUpdateCheckResult, 'useUpdateCheckResult must be used within a UpdateCheckProvider'],
    [useTranscripts, 'useTranscripts must be used within a TranscriptProvider'],
    [useRecordingPostProcessing, 'Recording post-processing requires its provider'],
    [useOllamaDownload, 'useOllamaDownload must be used within an OllamaDownloadProvider'],
    [useOnboarding, 'useOnboarding must be used within OnboardingProvider'],
  ])('%o outside its provider throws its message', (hook, message) => {
    expect(errorOf(hook)).toBe(message);
  });

  it('reads the consent outside its provider as off', () => {
    let value: ReturnType<typeof useAnalyticsConsent> | null = null;
    function Probe() {
      value = useAnalyticsConsent();
      return null;
    }
    render(<Probe />);
    expect(value!.isAnalyticsOptedIn).toBe(false);
  });

  it('settles every load with defaults when the core knows none of the commands', async () => {
    const core = installFakeCore();
    fakeWindowWidth(1200);
    localStorage.clear();
    let config!: ConfigContextValue;
    let translation!: TranslationContextValue;
    function Probe() {
      config = useConfig();
      translation = useTranslation();
      return null;
    }
    renderWithProviders(<Probe />);
    await act(() => flush(60));
    expect(config.isModelConfigLoading).toBe(false);
    expect(config).toMatchObject({
      modelConfig: { provider: 'ollama', model: 'llama3.2:latest', whisperModel: 'large-v3', ollamaEndpoint: null },
      transcriptModelConfig: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
      providerApiKeys: { claude: null, groq: null, openai: null, openrouter: null },
      selectedDevices: { micDevice: null, systemDevice: null },
      selectedLanguage: 'auto',
      showConfidenceIndicator: true,
      isAutoSummary: false,
      betaFeatures: { importAndRetranscribe: true },
      error: 'Failed to load Ollama models',
    });
    expect(translation.settings).toEqual(DEFAULT_TRANSLATION_SETTINGS);
    // The on-demand load ends too, and tries again on the next call after a failure.
    await act(() => config.loadPreferences());
    expect(config.isLoadingPreferences).toBe(false);
    await act(() => config.loadPreferences());
    expect(core.callsOf('get_database_directory')).toHaveLength(2);
  });

  it('loads a custom endpoint record and takes model records from "model-config-updated" without logging keys', async () => {
    const core = installFakeCore();
    core
      .on('api_get_model_config', () => ({ provider: 'custom-openai', model: 'saved', whisperModel: 'small', apiKey: null }))
      .on('api_get_custom_openai_config', () => ({ endpoint: 'http://localhost:8080/v1', model: 'qwen', apiKey: 'sk-custom' }))
      .on('get_recording_preferences', () => ({ preferred_mic_device: 'USB Mic', preferred_system_device: null }));
    const log = vi.spyOn(console, 'log');
    const config = renderConfigProbe();
    await act(() => flush(60));
    expect(config().modelConfig).toMatchObject({
      provider: 'custom-openai',
      model: 'qwen',
      whisperModel: 'small',
      customOpenAIEndpoint: 'http://localhost:8080/v1',
    });
    expect(JSON.parse(localStorage.getItem('providerModelMap')!)).toMatchObject({ 'custom-openai': 'qwen' });
    expect(config().selectedDevices).toEqual({ micDevice: 'USB Mic', systemDevice: null });

    await act(async () =>
      core.emit('model-config-updated', { provider: 'claude', model: 'claude-3-5-sonnet-latest', whisperModel: 'small', apiKey: 'sk-secret-1', ollamaEndpoint: null }),
    );
    expect(config().modelConfig.provider).toBe('claude');
    expect(config().providerApiKeys.claude).toBe('sk-secret-1');
    expect(JSON.stringify(log.mock.calls)).not.toContain('sk-secret-1');
    log.mockRestore();
  });

  it('asks for the Ollama models only once the stored provider is Ollama, at the stored endpoint', async () => {
    const core = installFakeCore();
    let saved: Record<string, unknown> = { provider: 'custom-openai', model: 'm', whisperModel: 'large-v3' };
    core
      .on('api_get_model_config', () => saved)
      .on('api_get_custom_openai_config', () => ({ endpoint: 'http://127.0.0.1:9/v1', model: 'm', apiKey: null }))
      .on('get_ollama_models', () => Promise.reject('Cannot connect to Ollama server'));
    const failures = vi.spyOn(console, 'error');
    let config = renderConfigProbe();
    await act(() => flush(60));
    expect(config().modelConfig.provider).toBe('custom-openai');
    expect(core.callsOf('get_ollama_models')).toEqual([]);
    expect(config().error).toBe('');
    expect(JSON.stringify(failures.mock.calls)).not.toContain('Ollama');

    // Choosing Ollama later asks for its list then, and its failure is the user's to see.
    await act(async () =>
      core.emit('model-config-updated', { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: null }),
    );
    await act(() => flush(20));
    expect(core.callsOf('get_ollama_models')).toEqual([{ endpoint: null }]);
    expect(config().error).toBe('Failed to load Ollama models');
    expect(JSON.stringify(failures.mock.calls)).toContain('[ConfigContext] Failed to load Ollama models:');
    cleanup();
    failures.mockRestore();

    // A stored Ollama choice is asked for once, at its own endpoint, never first at the default.
    const next = installFakeCore();
    saved = { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: 'http://10.0.0.2:11434' };
    next.on('api_get_model_config', () => saved).on('get_ollama_models', () => [{ name: 'gemma3:1b', id: 'a', size: '1 GB', modified: '' }]);
    config = renderConfigProbe();
    await act(() => flush(60));
    expect(next.callsOf('get_ollama_models')).toEqual([{ endpoint: 'http://10.0.0.2:11434' }]);
    expect(config().modelOptions.ollama).toEqual(['gemma3:1b']);
  });

  it('follows Ollama pulls until they finish or fail', async () => {
    const core = installFakeCore();
    fakeWindowWidth(1200);
    let pulls!: OllamaDownloadContextValue;
    function Probe() {
      pulls = useOllamaDownload();
      return null;
    }
    const { unmount } = renderWithProviders(<Probe />);
    await act(() => flush(60));
    await act(async () => {
      core.emit('ollama-model-download-progress', { modelName: 'llama3.2:latest', progress: 40 });
      core.emit('ollama-model-download-progress', { modelName: 'qwen3:8b', progress: 5 });
    });
    expect(pulls.isDownloading('llama3.2:latest')).toBe(true);
    expect(pulls.getProgress('llama3.2:latest')).toBe(40);
    await act(async () => {
      core.emit('ollama-model-download-complete', { modelName: 'llama3.2:latest' });
      core.emit('ollama-model-download-error', { modelName: 'qwen3:8b', error: 'pull model manifest: file does not exist' });
    });
    expect(pulls.isDownloading('llama3.2:latest')).toBe(false);
    expect(pulls.getProgress('llama3.2:latest')).toBeUndefined();
    expect([...pulls.downloadingModels]).toEqual([]);
    unmount();
    expect(core.listenerCount('ollama-model-download-progress')).toBe(0);
  });
});
