import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';
import { SettingsPage } from '@/pages/SettingsPage';
import type { ModelConfig } from '@/services/configService';
import { BuiltInModelList } from '@/components/summaryModels/BuiltInModelList';
import { ModelsPanel, summaryProviderNote } from './ModelsPanel';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const whisper = (available: string[]) =>
  ['large-v3-turbo', 'large-v3', 'large-v3-q5_0', 'medium-q5_0', 'small'].map((name, i) => ({
    name,
    path: '',
    size_mb: [1549, 2951, 1031, 514, 466][i],
    accuracy: 'High',
    speed: 'Fast',
    description: '',
    status: available.includes(name) ? 'Available' : 'Missing',
  }));
// The built-in catalogue in the core's order.
const builtin = (available: string[]) =>
  ['qwen3.5:9b', 'qwen3.5:2b', 'qwen3.5:4b', 'gemma3:4b', 'gemma3:1b'].map((name, i) => ({
    name,
    display_name: `${name.startsWith('qwen') ? 'Qwen 3.5' : 'Gemma 3'} ${name.split(':')[1]}`,
    description: name.startsWith('gemma') ? 'Gemma model.' : 'Qwen model.',
    size_mb: [5417, 1221, 2614, 2374, 1019][i],
    context_size: 32768,
    status: { type: available.includes(name) ? 'available' : 'not_downloaded' },
  }));
const parakeet = (available: string[]) =>
  ['parakeet-tdt-0.6b-v3-int8', 'parakeet-tdt-0.6b-v2-int8'].map((name) => ({
    name,
    path: '',
    size_mb: 670,
    description: '',
    status: available.includes(name) ? 'Available' : 'Missing',
  }));

let core: FakeCore;
beforeEach(() => {
  window.localStorage.clear();
  fakeWindowWidth(1200);
  for (const f of [toast.info, toast.error, toast.success]) vi.mocked(f).mockClear();
  core = installFakeCore();
  core
    .on('check_first_launch', () => false)
    .on('whisper_get_available_models', () => whisper(['large-v3-turbo']))
    .on('builtin_ai_list_models', () => builtin(['qwen3.5:2b']))
    .on('api_save_transcript_config', () => null)
    .on('api_save_model_config', () => null)
    .on('get_translation_settings', () => null)
    .on('set_translation_settings', () => null)
    .on('api_get_model_config', () => ({ provider: 'openai', model: 'gpt-4', whisperModel: 'large-v3' }));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount() {
  renderWithProviders(<ModelsPanel />);
  await act(() => flush(60));
}
const row = (name: string) => screen.getByRole('region', { name });
const choice = (rowName: string, label: RegExp) => within(row(rowName)).getByRole('button', { name: label });

describe('Models tab', () => {
  it('offers only models on disk, with a download for the others, and names the cloud summary provider', async () => {
    await mount();
    expect(screen.getByText('One model per feature. Everything runs on this computer.')).toBeTruthy();
    const small = choice('Transcription', /^small/);
    expect(small.hasAttribute('disabled')).toBe(true);
    expect(small.title).toBe('Download first');
    expect(choice('Transcription', /^Whisper large-v3-turbo/).hasAttribute('disabled')).toBe(false);
    expect(within(row('Transcription')).getByText('1.5 GB')).toBeTruthy();
    expect(within(row('Transcription')).getByRole('button', { name: /^Download medium-q5_0(:|$)/ }).textContent).toBe('0.5 GB');
    expect(choice('Transcription', /^medium \(compressed\)/)).toBeTruthy();
    expect(choice('Translation', /Auto/).textContent).toContain('Best on disk → qwen3.5:2b');
    expect(choice('Translation', /Auto/).getAttribute('aria-pressed')).toBe('true');
    expect(within(row('Summary')).getByText('Using openai (cloud). Pick a local model to switch.')).toBeTruthy();
  });

  it('applies "Fast": downloads only the missing model, saves all three choices and says so', async () => {
    const heard: unknown[] = [];
    core.on('plugin:event|emit', (a) => void heard.push(a));
    core.on('builtin_ai_download_model', () => new Promise(() => undefined));
    core.on('whisper_download_model', () => new Promise(() => undefined));
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Fast' }));
    expect(screen.getByRole('button', { name: 'Fast' }).hasAttribute('disabled')).toBe(true);
    await act(() => flush(60));
    expect(core.callsOf('whisper_download_model')).toEqual([]);
    expect(core.callsOf('builtin_ai_download_model')).toEqual([{ modelName: 'qwen3.5:4b' }]);
    expect(core.callsOf('api_save_transcript_config')).toEqual([{ provider: 'localWhisper', model: 'large-v3-turbo', apiKey: null }]);
    expect(core.callsOf('api_save_model_config')).toEqual([
      { provider: 'builtin-ai', model: 'qwen3.5:4b', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null },
    ]);
    expect(core.callsOf('set_translation_settings')).toEqual([
      { settings: expect.objectContaining({ translation_model: 'qwen3.5:4b' }) },
    ]);
    expect(heard).toEqual([
      { event: 'model-config-updated', payload: expect.objectContaining({ provider: 'builtin-ai', model: 'qwen3.5:4b' }) },
    ]);
    expect(toast.success).toHaveBeenCalledWith('Fast preset applied', {
      description: 'Missing models are downloading in the background.',
    });
    expect(within(row('Summary')).getByText('0%')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Fast' }).hasAttribute('disabled')).toBe(false);
  });

  it('ends a preset without the success toast when a save fails', async () => {
    core.on('api_save_model_config', () => {
      throw 'database locked';
    });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Best quality' }));
    await act(() => flush(60));
    expect(core.callsOf('set_translation_settings')).toEqual([]);
    expect(toast.success).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Best quality' }).hasAttribute('disabled')).toBe(false);
  });

  it('gives a failed Whisper download its download button back, and a refused start the error toast', async () => {
    core.on('whisper_download_model', () => new Promise(() => undefined));
    await mount();
    fireEvent.click(within(row('Transcription')).getByRole('button', { name: /^Download small(:|$)/ }));
    await act(() => flush());
    expect(toast.info).toHaveBeenCalledWith('Downloading small…', {
      id: 'settings-model-download:small',
      description: 'You can keep using the app.',
    });
    act(() => core.emit('model-download-progress', { modelName: 'small', progress: 37.6 }));
    expect(within(row('Transcription')).getByText('38%')).toBeTruthy();
    act(() => core.emit('model-download-error', { modelName: 'small', error: 'HTTP 404' }));
    await act(() => flush(30));
    expect(within(row('Transcription')).queryByText('38%')).toBeNull();
    expect(within(row('Transcription')).getByRole('button', { name: /^Download small(:|$)/ })).toBeTruthy();

    core.on('builtin_ai_download_model', () => {
      throw 'Stop the active recording before starting another local AI job.';
    });
    fireEvent.click(within(row('Summary')).getByRole('button', { name: /^Download qwen3.5:9b(:|$)/ }));
    await act(() => flush(30));
    // In the place of its "Downloading…" toast; a refusal in the product's words is shown as it is.
    expect(toast.error).toHaveBeenCalledWith('qwen3.5:9b could not be downloaded', {
      id: 'settings-model-download:qwen3.5:9b',
      description: 'Stop the active recording before starting another local AI job.',
    });
    expect(within(row('Summary')).getByRole('button', { name: /^Download qwen3.5:9b(:|$)/ })).toBeTruthy();
  });

  it('refreshes every five seconds and when a download ends, and leaves nothing behind after ten tab switches', async () => {
    vi.useFakeTimers();
    renderWithProviders(<SettingsPage />, '/settings?tab=models');
    await act(() => flush(60));
    const refreshes = () => core.callsOf('builtin_ai_list_models').length;
    expect(refreshes()).toBe(1);
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await flush(20);
    });
    expect(refreshes()).toBe(2);
    act(() => core.emit('builtin-ai-download-progress', { model: 'qwen3.5:9b', progress: 50 }));
    act(() => core.emit('builtin-ai-download-progress', { model: 'qwen3.5:9b', progress: 100 }));
    act(() => core.emit('model-download-complete', { modelName: 'small' }));
    await act(() => flush(20));
    expect(refreshes()).toBe(4);

    const events = ['model-download-progress', 'model-download-complete', 'model-download-error', 'builtin-ai-download-progress'];
    const counts = () => events.map((e) => core.listenerCount(e));
    const before = counts();
    for (let i = 0; i < 10; i++) {
      for (const tab of ['Transcription', 'Models', 'Summary', 'Recordings', 'Models']) {
        fireEvent.mouseDown(screen.getByRole('tab', { name: tab }), { button: 0 });
        await act(() => flush(20));
      }
    }
    expect(counts()).toEqual(before);
    // One refresh timer is left running, that of the Models tab now shown.
    const settled = refreshes();
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await flush(20);
    });
    expect(refreshes()).toBe(settled + 1);
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Beta' }), { button: 0 });
    await act(() => flush(20));
    const afterLeaving = refreshes();
    await act(async () => {
      vi.advanceTimersByTime(20000);
      await flush(20);
    });
    expect(refreshes()).toBe(afterLeaving);
    expect(counts()).toEqual(before.map((n) => n - 1));
  });
  it('lists the summary models the summary settings list, and the Parakeet model in use among the transcription choices', async () => {
    core
      .on('builtin_ai_list_models', () => builtin(['gemma3:1b']))
      .on('parakeet_get_available_models', () => parakeet(['parakeet-tdt-0.6b-v3-int8']))
      .on('api_get_transcript_config', () => ({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null }))
      .on('api_get_model_config', () => ({ provider: 'builtin-ai', model: 'gemma3:1b', whisperModel: 'large-v3' }));
    renderWithProviders(<BuiltInModelList selectedModel="" onModelSelect={() => undefined} />);
    await act(() => flush(30));
    const dialog = screen.getAllByRole('listitem').map((li) => li.getAttribute('data-model'));
    cleanup();
    await mount();
    const offered = (name: string) =>
      Array.from(row(name).querySelectorAll('[data-choice]'), (li) => li.getAttribute('data-choice'));
    expect(offered('Summary').sort()).toEqual([...dialog].sort());
    expect(offered('Summary').slice(0, 3)).toEqual(['qwen3.5:9b', 'qwen3.5:4b', 'qwen3.5:2b']);
    expect(choice('Summary', /Gemma 3 1b/).getAttribute('aria-pressed')).toBe('true');
    expect(within(row('Summary')).queryByText(/^Using /)).toBeNull();
    // Live translation runs only the three recommended models.
    expect(offered('Translation')).toEqual(['auto', 'qwen3.5:9b', 'qwen3.5:4b', 'qwen3.5:2b']);

    expect(choice('Transcription', /Parakeet Lightning/).getAttribute('aria-pressed')).toBe('true');
    expect(offered('Transcription')).not.toContain('parakeet-tdt-0.6b-v2-int8');
    fireEvent.click(choice('Transcription', /^Whisper large-v3-turbo/));
    await act(() => flush(20));
    fireEvent.click(choice('Transcription', /Parakeet Lightning/));
    await act(() => flush(20));
    expect(core.callsOf('api_save_transcript_config')).toEqual([
      { provider: 'localWhisper', model: 'large-v3-turbo', apiKey: null },
      { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
    ]);
    expect(choice('Transcription', /Parakeet Lightning/).getAttribute('aria-pressed')).toBe('true');
  });

  it('says while the Parakeet model is prepared for this processor, and not once it is done', async () => {
    const listed = (preparing: boolean) =>
      parakeet(['parakeet-tdt-0.6b-v3-int8']).map((m, i) => ({ ...m, preparing: preparing && i === 0 }));
    core.on('parakeet_get_available_models', () => listed(true));
    vi.useFakeTimers();
    await mount();
    const line = () => screen.queryByText('Preparing the model for this processor…');
    expect(line()?.closest('[role="status"]')).toBeTruthy();
    // The Parakeet choice stays offered and pickable meanwhile.
    expect(choice('Transcription', /Parakeet Lightning/).hasAttribute('disabled')).toBe(false);
    core.on('parakeet_get_available_models', () => listed(false));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(line()).toBeNull();
  });

  it('says when translation has no model on disk, and not once one is there', async () => {
    core.on('builtin_ai_list_models', () => builtin([]));
    await mount();
    const missing = 'No translation model is on disk yet. Download one below to translate live.';
    expect(within(row('Translation')).getByText(missing)).toBeTruthy();
    core.on('builtin_ai_list_models', () => builtin(['qwen3.5:4b']));
    act(() => core.emit('model-download-complete', { modelName: 'small' }));
    await act(() => flush(30));
    expect(within(row('Translation')).queryByText(missing)).toBeNull();
    expect(choice('Translation', /Auto/).textContent).toContain('Best on disk → qwen3.5:4b');
  });

  it('tells a cloud summary provider from a server on this computer or elsewhere', () => {
    const cases: [Partial<ModelConfig>, string | undefined][] = [
      [{ provider: 'builtin-ai' }, undefined],
      [{ provider: 'openai' }, 'Using openai (cloud). Pick a local model to switch.'],
      [{ provider: 'ollama', ollamaEndpoint: null }, 'Using ollama (local server). Pick a built-in model to switch.'],
      [{ provider: 'ollama', ollamaEndpoint: 'http://127.0.0.1:11434' }, 'Using ollama (local server). Pick a built-in model to switch.'],
      [{ provider: 'ollama', ollamaEndpoint: 'https://ollama.com' }, 'Using ollama (server at ollama.com). Pick a built-in model to switch.'],
      [{ provider: 'custom-openai', customOpenAIEndpoint: 'http://localhost:8000/v1' }, 'Using custom-openai (local server). Pick a built-in model to switch.'],
      [{ provider: 'custom-openai', customOpenAIEndpoint: null }, 'Using custom-openai (custom server). Pick a built-in model to switch.'],
    ];
    for (const [config, note] of cases)
      expect(summaryProviderNote({ model: 'm', whisperModel: 'large-v3', ollamaEndpoint: null, ...config } as ModelConfig), JSON.stringify(config)).toBe(note);
  });
});
