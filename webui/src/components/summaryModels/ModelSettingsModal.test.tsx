import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ModelSettingsModal } from '@/components/summaryModels/ModelSettingsModal';
import { PROVIDER_MODEL_MAP_KEY } from '@/lib/providerModelMap';
import type { ModelConfig } from '@/services/configService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/renderShell';

vi.mock('sonner', async () => (await import('@/test/toasts')).fakeToastModule());

const REFUSED = 'Cannot connect to http://127.0.0.1:9. Please check if the server is running.';

interface Setup {
  config?: Partial<ModelConfig>;
  keys?: Record<string, string>;
}

// Answers the reads of the configuration context; a test's own handlers are kept.
function prepare(core: FakeCore, { config = {}, keys = {} }: Setup = {}) {
  const fallback = (cmd: string, handler: (args: Record<string, unknown>) => unknown) => {
    if (!core.handlers.has(cmd)) core.on(cmd, handler);
  };
  fallback('api_get_model_config', () => ({ provider: 'openai', model: '', whisperModel: 'large-v3', ...config }));
  fallback('api_get_api_key', ({ provider }) => keys[provider as string] ?? '');
  fallback('get_ollama_models', () => []);
  fallback('builtin_ai_list_models', () => []);
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    await flush(20);
  });
}

async function mount(core: FakeCore, setup: Setup = {}, onSave = vi.fn()) {
  prepare(core, setup);
  const view = renderWithProviders(<ModelSettingsModal onSave={onSave} skipInitialFetch />);
  await settle();
  return { ...view, onSave };
}

const providerSelect = () => screen.getByLabelText('Summarization Model') as HTMLSelectElement;
const choose = async (provider: string) => {
  fireEvent.change(providerSelect(), { target: { value: provider } });
  await settle();
};
const saveButton = () => screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
const pickerText = () => screen.getByRole('combobox', { name: 'Model' }).textContent;
const openPicker = async () => {
  fireEvent.click(screen.getByRole('combobox', { name: 'Model' }));
  await settle();
  return within(screen.getByRole('listbox', { name: 'Models' }))
    .queryAllByRole('option')
    .map((o) => o.textContent);
};
const ollamaRows = () =>
  within(screen.getByRole('list', { name: 'Ollama models' }))
    .getAllByRole('listitem')
    .map((li) => li.dataset.model);
const ollamaRow = (name: string) =>
  within(screen.getByRole('list', { name: 'Ollama models' }))
    .getAllByRole('listitem')
    .find((li) => li.dataset.model === name)!;
const openEndpoint = async () => {
  const toggle = screen.getByRole('button', { name: 'Custom Endpoint (optional)' });
  if (toggle.getAttribute('aria-expanded') !== 'true') fireEvent.click(toggle);
  await settle();
  return screen.getByLabelText('Ollama endpoint') as HTMLInputElement;
};

describe('summary model settings', () => {
  let core: FakeCore;
  beforeEach(() => {
    vi.useFakeTimers();
    window.localStorage.clear();
    vi.mocked(toast.info).mockClear();
    vi.mocked(toast.error).mockClear();
    vi.mocked(toast.success).mockClear();
    core = installFakeCore();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('lists the providers, offers the fallback list without a key and keeps Save off until a key is entered', async () => {
    await mount(core);
    expect([...providerSelect().options].map((o) => o.textContent)).toEqual([
      'Built-in AI (Offline, No API needed)',
      'Claude',
      'Custom Server (OpenAI)',
      'Groq',
      'Ollama',
      'OpenAI',
      'OpenRouter',
    ]);
    expect(providerSelect().value).toBe('openai');
    expect((await openPicker())[0]).toBe('gpt-4o');
    expect(saveButton().disabled).toBe(true);
    expect(core.callsOf('get_openai_models')).toEqual([]);

    fireEvent.change(screen.getByLabelText('API Key'), { target: { value: 'sk-typed' } });
    await settle();
    expect(saveButton().disabled).toBe(false);
    expect(core.callsOf('get_openai_models')).toEqual([{ apiKey: 'sk-typed' }]);
    expect(core.callsOf('api_get_auto_generate_setting')).toHaveLength(1);
  });

  it('lists the fetched models of a stored key, falls back when the fetch fails, and logs the saved key masked', async () => {
    core.on('get_openai_models', () => [{ id: 'gpt-fetched-1' }, { id: 'gpt-fetched-2' }]);
    core.on('get_anthropic_models', () => {
      throw 'HTTP 401';
    });
    const log = vi.spyOn(console, 'log');
    const { onSave } = await mount(core, { keys: { openai: 'sk-secret-openai', claude: 'sk-secret-claude' } });
    const field = screen.getByLabelText('API Key') as HTMLInputElement;
    expect(field.value).toBe('sk-secret-openai');
    expect(field.readOnly).toBe(true);
    expect(await openPicker()).toEqual(['gpt-fetched-1', 'gpt-fetched-2']);
    fireEvent.click(screen.getByRole('option', { name: /gpt-fetched-2/ }));
    await settle();

    fireEvent.click(saveButton());
    await settle();
    expect(onSave).toHaveBeenCalledWith(expect.objectContaining({ provider: 'openai', model: 'gpt-fetched-2', apiKey: 'sk-secret-openai' }));
    const lines = log.mock.calls.map((args) => args.map((a) => JSON.stringify(a)).join(' '));
    expect(lines.some((l) => l.includes('ModelSettingsModal - handleSave - Updated ModelConfig:'))).toBe(true);
    expect(lines.filter((l) => l.includes('sk-secret'))).toEqual([]);
    expect(window.localStorage.getItem(PROVIDER_MODEL_MAP_KEY)).not.toContain('sk-secret');

    await choose('claude');
    expect(await openPicker()).toEqual([
      'claude-sonnet-4-5-20250929',
      'claude-haiku-4-5-20251001',
      'claude-opus-4-5-20251101',
      'claude-3-5-sonnet-latest',
    ]);
  });

  it('brings back the last model of each provider, also in a panel mounted later', async () => {
    const first = await mount(core, { keys: { openai: 'sk-a' } });
    await openPicker();
    fireEvent.click(screen.getByRole('option', { name: /^gpt-4o$/ }));
    await settle();
    await choose('claude');
    expect(pickerText()).toBe('claude-sonnet-4-5-20250929');
    await choose('groq');
    await choose('openai');
    expect(pickerText()).toBe('gpt-4o');
    await openPicker();
    fireEvent.click(screen.getByRole('option', { name: /^o3$/ }));
    await settle();
    await choose('claude');
    first.unmount();

    // A new page load: the stored record names Claude, the map still knows OpenAI's last model.
    core = installFakeCore();
    await mount(core, { config: { provider: 'claude', model: 'claude-3-5-sonnet-latest' } });
    expect(pickerText()).toBe('claude-3-5-sonnet-latest');
    await choose('openai');
    expect(pickerText()).toBe('o3');
  });

  it('asks for the OpenRouter list once however often OpenRouter is chosen', async () => {
    let answer: (list: unknown) => void = () => {};
    core.on('get_openrouter_models', () => new Promise((resolve) => (answer = resolve)));
    await mount(core);
    await choose('openrouter');
    expect(await openPicker()).toEqual([]);
    expect(screen.getByText('Loading models...')).toBeTruthy();
    await act(async () => answer([{ id: 'meta/llama' }, { id: 'openai/gpt' }]));
    await settle();
    await choose('openai');
    await choose('openrouter');
    await choose('claude');
    await choose('openrouter');
    expect(core.callsOf('get_openrouter_models')).toHaveLength(1);
    expect(pickerText()).toBe('meta/llama');
  });

  describe('Ollama', () => {
    const MODELS = [
      { id: 'a1', name: 'llama3.2:latest', size: '2.0 GB' },
      { id: 'b2', name: 'qwen2.5:7b', size: '4.7 GB' },
    ];

    it('marks a non-web endpoint invalid after 500 ms and refuses to fetch from it', async () => {
      await mount(core, { config: { provider: 'ollama', model: 'llama3.2:latest' } });
      const field = await openEndpoint();
      fireEvent.change(field, { target: { value: 'ftp://x' } });
      await act(() => vi.advanceTimersByTimeAsync(499));
      expect(field.dataset.validity).toBe('none');
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(field.dataset.validity).toBe('invalid');

      const before = core.callsOf('get_ollama_models').length;
      fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
      await settle();
      expect(core.callsOf('get_ollama_models')).toHaveLength(before);
      expect(toast.error).toHaveBeenCalledWith('Invalid Ollama endpoint URL. Must start with http:// or https://');
      expect(screen.getByText('Invalid Ollama endpoint URL. Must start with http:// or https://')).toBeTruthy();
    });

    it('keeps Save off after an endpoint edit until a fetch from it succeeds, and shows a cached endpoint at once', async () => {
      core.on('get_ollama_models', ({ endpoint }) => (endpoint === 'http://other:11434' ? [MODELS[1]] : MODELS));
      await mount(core, { config: { provider: 'ollama', model: 'llama3.2:latest' } });
      expect(saveButton().disabled).toBe(false);
      const field = await openEndpoint();

      fireEvent.change(field, { target: { value: 'http://other:11434' } });
      await settle();
      expect(saveButton().disabled).toBe(true);
      expect(screen.getAllByText(/Endpoint changed\./).length).toBeGreaterThan(0);
      await act(() => vi.advanceTimersByTimeAsync(500));
      expect(saveButton().disabled).toBe(true);

      fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
      await settle();
      expect(core.callsOf('get_ollama_models').at(-1)).toEqual({ endpoint: 'http://other:11434' });
      expect(saveButton().disabled).toBe(false);
      expect(ollamaRows()).toEqual(['qwen2.5:7b']);

      // Back to the endpoint of the first fetch: its list is cached.
      const calls = core.callsOf('get_ollama_models').length;
      fireEvent.change(field, { target: { value: '' } });
      await settle();
      expect(saveButton().disabled).toBe(false);
      expect(ollamaRows()).toEqual(['llama3.2:latest', 'qwen2.5:7b']);
      expect(core.callsOf('get_ollama_models')).toHaveLength(calls);
    });

    it('shows the not-installed view when the server refuses and opens the download page', async () => {
      core.on('get_ollama_models', () => {
        throw REFUSED;
      });
      core.on('open_external_url', () => null);
      await mount(core, { config: { provider: 'ollama', model: '' } });
      expect(screen.getByText(/Ollama is not installed or not running\./)).toBeTruthy();
      expect(toast.error).not.toHaveBeenCalled();
      fireEvent.click(screen.getByRole('button', { name: 'Download Ollama' }));
      await settle();
      expect(core.callsOf('open_external_url')).toEqual([{ url: 'https://ollama.com/download' }]);
      // The note says to click "Fetch Models": the part that holds it is open, until the user closes it.
      expect(screen.getByText(/click "Fetch Models" to continue/)).toBeTruthy();
      const toggle = screen.getByRole('button', { name: 'Custom Endpoint (optional)' });
      expect(toggle.getAttribute('aria-expanded')).toBe('true');
      expect(screen.getByRole('button', { name: 'Fetch Models' })).toBeTruthy();
      fireEvent.click(toggle);
      expect(screen.queryByRole('button', { name: 'Fetch Models' })).toBeNull();
    });

    it('sends one pull for two presses during a slow pull, and refreshes the list when it ends', async () => {
      let finish: () => void = () => {};
      core.on('pull_ollama_model', () => new Promise<void>((resolve) => (finish = resolve)));
      await mount(core, { config: { provider: 'ollama', model: '' } });
      const button = screen.getByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' });
      fireEvent.click(button);
      fireEvent.click(button);
      await settle();
      expect(screen.getByRole('button', { name: 'Downloading gemma3:1b...' })).toHaveProperty('disabled', true);
      await act(async () => core.emit('ollama-model-download-progress', { modelName: 'gemma3:1b', progress: 41.6 }));
      expect(screen.getByText('42%')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Downloading gemma3:1b...' }));
      await settle();
      expect(core.callsOf('pull_ollama_model')).toEqual([{ modelName: 'gemma3:1b', endpoint: null }]);

      core.on('get_ollama_models', () => [{ id: 'g', name: 'gemma3:1b', size: '815.3 MB' }]);
      await act(async () => core.emit('ollama-model-download-complete', { modelName: 'gemma3:1b' }));
      await act(async () => finish());
      await settle();
      expect(ollamaRows()).toEqual(['gemma3:1b']);
    });

    it('shows a row being pulled with its percent and does not select it', async () => {
      core.on('get_ollama_models', () => MODELS);
      await mount(core, { config: { provider: 'ollama', model: 'llama3.2:latest' } });
      await act(async () => core.emit('ollama-model-download-progress', { modelName: 'qwen2.5:7b', progress: 12.5 }));
      const row = ollamaRow('qwen2.5:7b');
      expect(row.textContent).toContain('Downloading...');
      expect(row.textContent).toContain('13%');
      fireEvent.click(row);
      await settle();
      expect(pickerText()).toBe('llama3.2:latest');

      fireEvent.change(screen.getByPlaceholderText('Search models...'), { target: { value: 'LOADED' } });
      await settle();
      expect(ollamaRows()).toEqual(['llama3.2:latest']);
      fireEvent.change(screen.getByPlaceholderText('Search models...'), { target: { value: '4.7 g' } });
      await settle();
      expect(ollamaRows()).toEqual(['qwen2.5:7b']);
      fireEvent.change(screen.getByPlaceholderText('Search models...'), { target: { value: 'mistral' } });
      await settle();
      expect(screen.getByText('No models found matching "mistral". Try a different search term.')).toBeTruthy();
    });
  });

  describe('custom endpoint', () => {
    it('fills the six fields from the stored record, saves an empty Max Tokens as null and hands on the record', async () => {
      core
        .on('api_get_custom_openai_config', () => ({
          endpoint: 'http://127.0.0.1:8000/v1',
          model: 'local-llm',
          apiKey: null,
          maxTokens: 2048,
          temperature: 0.5,
        }))
        .on('api_save_custom_openai_config', () => null);
      const { onSave } = await mount(core);
      await choose('custom-openai');
      fireEvent.click(screen.getByRole('button', { name: 'Advanced Options' }));
      await settle();
      const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
      expect([
        value('Endpoint URL *'),
        value('Model Name *'),
        value('API Key (optional)'),
        value('Max Tokens'),
        value('Temperature (0.0-2.0)'),
        value('Top P (0.0-1.0)'),
      ]).toEqual(['http://127.0.0.1:8000/v1', 'local-llm', '', '2048', '0.5', '']);

      fireEvent.change(screen.getByLabelText('Max Tokens'), { target: { value: '' } });
      fireEvent.change(screen.getByLabelText('Model Name *'), { target: { value: '  local-llm-2 ' } });
      await settle();
      fireEvent.click(saveButton());
      await settle();
      expect(core.callsOf('api_save_custom_openai_config')).toEqual([
        {
          endpoint: 'http://127.0.0.1:8000/v1',
          apiKey: null,
          model: 'local-llm-2',
          maxTokens: null,
          temperature: 0.5,
          topP: null,
        },
      ]);
      expect(onSave).toHaveBeenCalledWith(
        expect.objectContaining({
          provider: 'custom-openai',
          model: 'local-llm-2',
          customOpenAIEndpoint: 'http://127.0.0.1:8000/v1',
          customOpenAIModel: 'local-llm-2',
          maxTokens: null,
          temperature: 0.5,
        }),
      );
    });

    it('tests the connection only with an endpoint and a model, and stops the save when the core refuses it', async () => {
      core
        .on('api_get_custom_openai_config', () => null)
        .on('api_test_custom_openai_connection', () => ({ message: 'Connection successful and response validated' }))
        .on('api_save_custom_openai_config', () => {
          throw 'Temperature must be between 0 and 2';
        });
      const { onSave } = await mount(core);
      await choose('custom-openai');
      const test = () => screen.getByRole('button', { name: 'Test Connection' }) as HTMLButtonElement;
      fireEvent.change(screen.getByLabelText('Endpoint URL *'), { target: { value: 'http://127.0.0.1:8000/v1 ' } });
      await settle();
      expect(test().disabled).toBe(true);
      expect(saveButton().disabled).toBe(true);
      fireEvent.change(screen.getByLabelText('Model Name *'), { target: { value: 'm' } });
      await settle();
      fireEvent.click(test());
      await settle();
      expect(core.callsOf('api_test_custom_openai_connection')).toEqual([
        { endpoint: 'http://127.0.0.1:8000/v1', apiKey: null, model: 'm' },
      ]);
      expect(toast.success).toHaveBeenCalledWith('Connection successful and response validated');

      fireEvent.click(saveButton());
      await settle();
      expect(toast.error).toHaveBeenCalledWith('Failed to save custom OpenAI configuration', {
        description: 'Temperature must be between 0 and 2',
      });
      expect(onSave).not.toHaveBeenCalled();
    });
  });

  it('loads the stored record itself when the page has not, and logs the refused auto-generate read', async () => {
    const errors = vi.spyOn(console, 'error');
    core
      .on('api_get_model_config', () => ({ provider: 'custom-openai', model: 'x', whisperModel: 'large-v3' }))
      .on('api_get_custom_openai_config', () => ({ endpoint: 'http://h:1/v1', model: 'x', apiKey: 'k', topP: 0.9 }));
    renderWithProviders(
      <ModelSettingsModal modelConfig={{ provider: 'openai', model: '', whisperModel: '', ollamaEndpoint: null }} onSave={vi.fn()} />,
    );
    await settle();
    expect(errors.mock.calls.some((c) => c[0] === 'Failed to fetch auto-generate setting:')).toBe(true);
    expect(providerSelect().value).toBe('custom-openai');
    expect((screen.getByLabelText('Endpoint URL *') as HTMLInputElement).value).toBe('http://h:1/v1');
    expect((screen.getByLabelText('API Key (optional)') as HTMLInputElement).value).toBe('k');
  });
});
