import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import type { TranscriptModelConfig } from '@/contexts/ConfigContext';
import type { ModelStatus } from '@/services/whisperService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { DOWNLOADING_MODELS_KEY } from './ModelManager';
import { TranscriptSettings } from './TranscriptSettings';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

// The core's catalogue, in its own order.
const CATALOGUE: [string, number, string, string][] = [
  ['tiny', 74, 'Decent', 'Very Fast'],
  ['base', 142, 'Good', 'Fast'],
  ['small', 466, 'Good', 'Medium'],
  ['medium', 1463, 'High', 'Slow'],
  ['large-v3-turbo', 1549, 'Highest', 'Fast'],
  ['large-v3', 2951, 'Highest', 'Medium'],
  ['tiny-q5_1', 31, 'Decent', 'Very Fast'],
  ['base-q5_1', 57, 'Good', 'Fast'],
  ['small-q5_1', 181, 'Good', 'Fast'],
  ['medium-q5_0', 514, 'High', 'Medium'],
  ['large-v3-turbo-q5_0', 547, 'High', 'Medium'],
  ['large-v3-q5_0', 1031, 'High', 'Slow'],
];

function whisperList(statuses: Record<string, ModelStatus> = {}) {
  return CATALOGUE.map(([name, size_mb, accuracy, speed]) => ({
    name,
    path: `/models/ggml-${name}.bin`,
    size_mb,
    accuracy,
    speed,
    description: '',
    status: statuses[name] ?? 'Missing',
  }));
}

function parakeetList(statuses: Record<string, ModelStatus> = {}) {
  return ['parakeet-tdt-0.6b-v2-int8', 'parakeet-tdt-0.6b-v3-int8'].map((name) => ({
    name,
    path: `/models/${name}`,
    size_mb: 670,
    description: 'int8',
    quantization: 'int8',
    speed: 'fast',
    status: statuses[name] ?? 'Missing',
  }));
}

let core: FakeCore;
let setConfig: ReturnType<typeof vi.fn<(c: TranscriptModelConfig) => void>>;
let picked: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  window.localStorage.clear();
  for (const f of [toast.info, toast.error, toast.success]) vi.mocked(f).mockClear();
  core = installFakeCore();
  core
    .on('whisper_init', () => null)
    .on('parakeet_init', () => null)
    .on('api_save_transcript_config', () => null)
    .on('whisper_get_available_models', () => whisperList())
    .on('parakeet_get_available_models', () => parakeetList());
  setConfig = vi.fn<(c: TranscriptModelConfig) => void>();
  picked = vi.fn<() => void>();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount(config: TranscriptModelConfig) {
  const view = render(<TranscriptSettings transcriptModelConfig={config} setTranscriptModelConfig={setConfig} onModelSelect={picked} />);
  await act(() => flush(30));
  return view;
}
const whisper = (model = 'large-v3-turbo') => mount({ provider: 'localWhisper', model, apiKey: null });
const card = (name: string) => screen.getByRole('group', { name });
const settle = () => act(() => flush(30));

describe('Whisper model manager', () => {
  it('shows the five primary cards in order, the rest under a closed "Advanced Models"', async () => {
    await whisper();
    expect(screen.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual([
      'Small',
      'Medium',
      'Large V3 Compressed',
      'Large V3 Turbo',
      'Large V3 (best quality)',
    ]);
    expect(within(card('Large V3 Turbo')).getByText('Recommended')).toBeTruthy();
    expect(within(card('Large V3 Turbo')).getByText('📦 1.5GB 🎯 Highest accuracy ⚡ Fast processing')).toBeTruthy();
    expect(within(card('Large V3 Turbo')).getByText('• Fast processing • Best accuracy with speed')).toBeTruthy();
    expect(within(card('Medium')).getByText('Balanced')).toBeTruthy();
    expect(within(card('Medium')).getByText('• Moderate speed • Professional quality, optimized')).toBeTruthy();
    const advanced = screen.getByRole('button', { name: 'Advanced Models' });
    expect(advanced.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(advanced);
    expect(card('Whisper tiny')).toBeTruthy();
    expect(screen.getAllByRole('group')).toHaveLength(12);
    expect(screen.getByText('Using large-v3-turbo for transcription')).toBeTruthy();
  });

  it('draws progress at most every 300 ms unless it moves by 5 points', async () => {
    vi.useFakeTimers();
    await whisper();
    const shown = () => within(card('Small')).queryByText(/^Downloading\.\.\. \d+%$/)?.textContent;
    act(() => core.emit('model-download-progress', { modelName: 'small', progress: 41 }));
    expect(shown()).toBe('Downloading... 41%');
    act(() => vi.advanceTimersByTime(100));
    act(() => core.emit('model-download-progress', { modelName: 'small', progress: 43 }));
    expect(shown()).toBe('Downloading... 41%');
    act(() => core.emit('model-download-progress', { modelName: 'small', progress: 46 }));
    expect(shown()).toBe('Downloading... 46%');
    act(() => vi.advanceTimersByTime(301));
    act(() => core.emit('model-download-progress', { modelName: 'small', progress: 47 }));
    expect(shown()).toBe('Downloading... 47%');
    expect(within(card('Small')).getByText('219MB / 466MB')).toBeTruthy();
  });

  it('reconciles a cancel each second until the list tells how it ended, then stops', async () => {
    vi.useFakeTimers();
    core.on('whisper_get_available_models', () => whisperList({ small: { Downloading: { progress: 50 } } }));
    core.on('whisper_cancel_download', () => 'pending');
    await whisper();
    fireEvent.click(within(card('Small')).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(toast.info).toHaveBeenCalledWith('Cancelling small...', expect.objectContaining({ duration: 4000 }));
    expect(within(card('Small')).getByText('Cancellation requested')).toBeTruthy();
    const fetches = () => core.callsOf('whisper_get_available_models').length;
    const before = fetches();
    core.on('whisper_get_available_models', () => whisperList({ small: 'Available' }));
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await flush(30);
    });
    expect(fetches()).toBe(before + 1);
    expect(toast.info).toHaveBeenCalledWith('small download completed before cancellation', { duration: 3000 });
    expect(within(card('Small')).getByText('Ready')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await flush(10);
    });
    expect(fetches()).toBe(before + 1);
  });

  it('drops finished or vanished downloads named in "downloading-models" and shows the others running', async () => {
    window.localStorage.setItem(DOWNLOADING_MODELS_KEY, JSON.stringify(['small', 'medium-q5_0', 'large-v3']));
    core.on('whisper_get_available_models', () =>
      whisperList({ 'medium-q5_0': { Error: 'interrupted' }, 'large-v3': 'Available' }),
    );
    await whisper();
    expect(within(card('Small')).getByRole('button', { name: 'Download' })).toBeTruthy();
    expect(within(card('Medium')).getByText('Downloading... 0%')).toBeTruthy();
    expect(JSON.parse(window.localStorage.getItem(DOWNLOADING_MODELS_KEY)!)).toEqual(['medium-q5_0']);
  });

  it('makes a finished download the chosen model, and offers a retry for a failed one', async () => {
    core.on('whisper_download_model', () => new Promise(() => undefined));
    await whisper();
    fireEvent.click(within(card('Small')).getByRole('button', { name: 'Download' }));
    await settle();
    expect(toast.info).toHaveBeenCalledWith('Downloading small...', { description: 'This may take a few minutes', duration: 5000 });
    expect(JSON.parse(window.localStorage.getItem(DOWNLOADING_MODELS_KEY)!)).toEqual(['small']);
    act(() => core.emit('model-download-complete', { modelName: 'small' }));
    await settle();
    expect(toast.success).toHaveBeenCalledWith('⚡ Small ready!', { description: 'Model downloaded and ready to use', duration: 4000 });
    expect(setConfig).toHaveBeenCalledWith({ provider: 'localWhisper', model: 'small', apiKey: null });
    expect(picked).toHaveBeenCalledTimes(1);
    expect(core.callsOf('api_save_transcript_config')).toEqual([{ provider: 'localWhisper', model: 'small', apiKey: null }]);
    expect(window.localStorage.getItem(DOWNLOADING_MODELS_KEY)).toBe('[]');

    act(() => core.emit('model-download-error', { modelName: 'large-v3', error: 'HTTP 404' }));
    const [title, options] = vi.mocked(toast.error).mock.calls.at(-1)!;
    expect(title).toBe('Failed to download large-v3');
    expect(options).toMatchObject({ description: 'The model file is not on the download server, so it cannot be downloaded now (HTTP 404).', duration: 6000, action: { label: 'Retry' } });
    expect(within(card('Large V3 (best quality)')).getByRole('button', { name: 'Retry' })).toBeTruthy();
    act(() => (options as unknown as { action: { onClick: () => void } }).action.onClick());
    await settle();
    expect(core.callsOf('whisper_download_model')).toEqual([{ modelName: 'small' }, { modelName: 'large-v3' }]);
  });

  it('shows a refused start as the card error, and clears the selection when the chosen model is deleted', async () => {
    core.on('whisper_download_model', () => {
      throw 'Stop the active recording before starting another local AI job.';
    });
    core.on('whisper_get_available_models', () => whisperList({ 'large-v3-turbo': 'Available' }));
    await whisper();
    fireEvent.click(within(card('Small')).getByRole('button', { name: 'Download' }));
    await settle();
    expect(within(card('Small')).getByRole('button', { name: 'Retry' })).toBeTruthy();
    core.on('whisper_delete_corrupted_model', () => null);
    core.on('whisper_get_available_models', () => whisperList());
    fireEvent.click(within(card('Large V3 Turbo')).getByRole('button', { name: 'Delete model to free up space' }));
    await settle();
    expect(toast.success).toHaveBeenCalledWith('large-v3-turbo deleted', { description: 'Model removed to free up space', duration: 3000 });
    expect(setConfig).toHaveBeenCalledWith({ provider: 'localWhisper', model: '', apiKey: null });
  });

  it('replaces the list by the error box when the engine cannot load', async () => {
    core.on('whisper_init', () => {
      throw 'no models folder';
    });
    await whisper();
    expect(screen.getByRole('alert').textContent).toBe('Failed to load modelsno models folder');
    expect(toast.error).toHaveBeenCalledWith('Failed to load transcription models', { description: 'no models folder', duration: 5000 });
  });
});

describe('Parakeet model manager', () => {
  const parakeet = () => mount({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null });

  it('lists Lightning first and follows completed, cancelled and finished downloads', async () => {
    await parakeet();
    expect(screen.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual(['Lightning', 'Compact']);
    act(() => core.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v2-int8', progress: 30, status: 'downloading' }));
    core.on('parakeet_cancel_download', () => 'cancelled');
    fireEvent.click(within(card('Compact')).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(within(card('Compact')).getByText('Cancelling…')).toBeTruthy();
    act(() => core.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v2-int8', progress: 30, status: 'cancelled' }));
    expect(toast.info).toHaveBeenCalledWith('Compact download cancelled', { duration: 3000 });
    expect(within(card('Compact')).getByRole('button', { name: 'Download' })).toBeTruthy();

    act(() => core.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v3-int8', progress: 98, status: 'downloading' }));
    act(() => core.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v3-int8', progress: 100, status: 'completed' }));
    expect(within(card('Lightning')).getByText('Ready')).toBeTruthy();
    act(() => core.emit('parakeet-model-download-complete', { modelName: 'parakeet-tdt-0.6b-v3-int8' }));
    await settle();
    expect(toast.success).toHaveBeenCalledWith('⚡ Lightning ready!', { description: 'Model downloaded and ready to use', duration: 4000 });
    expect(core.callsOf('api_save_transcript_config')).toEqual([
      { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
    ]);
    expect(screen.getByText('Using parakeet-tdt-0.6b-v3-int8 for transcription')).toBeTruthy();
  });

  it('says a damaged model is damaged and offers to download it again', async () => {
    const damaged = { Corrupted: { file_size: 670619706, expected_min_size: 670619706 } };
    core.on('parakeet_get_available_models', () => parakeetList({ 'parakeet-tdt-0.6b-v3-int8': damaged }));
    core.on('parakeet_download_model', () => null);
    await parakeet();
    const lightning = within(card('Lightning'));
    expect(lightning.getByText('Damaged').getAttribute('title')).toBe('Its files are damaged: download it again, or delete it.');
    expect(lightning.getByRole('button', { name: 'Delete' })).toBeTruthy();
    fireEvent.click(lightning.getByRole('button', { name: 'Re-download' }));
    await settle();
    expect(core.callsOf('parakeet_download_model')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v3-int8' }]);
  });

  it('keeps event statuses over a reloaded list, except for a deleted model', async () => {
    core.on('parakeet_get_available_models', () => parakeetList({ 'parakeet-tdt-0.6b-v3-int8': 'Available' }));
    const view = await parakeet();
    act(() => core.emit('parakeet-model-download-error', { modelName: 'parakeet-tdt-0.6b-v2-int8', error: 'disk full' }));
    core.on('parakeet_delete_corrupted_model', () => null);
    core.on('parakeet_get_available_models', () => parakeetList());
    fireEvent.click(within(card('Lightning')).getByRole('button', { name: 'Delete model to free up space' }));
    await settle();
    expect(within(card('Lightning')).getByRole('button', { name: 'Download' })).toBeTruthy();
    expect(within(card('Compact')).getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(setConfig).toHaveBeenCalledWith({ provider: 'parakeet', model: '', apiKey: null });
    view.unmount();
    expect(core.listenerCount('parakeet-model-download-progress')).toBe(0);
  });
});

describe('provider choice', () => {
  it('shows a stored cloud configuration with its model and a locked key field, and no manager', async () => {
    vi.useFakeTimers();
    await mount({ provider: 'deepgram', model: 'nova-2-phonecall', apiKey: 'dg-key' });
    expect((screen.getByRole('combobox', { name: 'Select model' }) as HTMLSelectElement).value).toBe('nova-2-phonecall');
    const key = screen.getByPlaceholderText('Enter your API key') as HTMLInputElement;
    expect(key.readOnly).toBe(true);
    expect(key.type).toBe('password');
    const lock = screen.getByTitle('Unlock to edit');
    fireEvent.click(key);
    expect(lock.getAttribute('data-shaking')).toBe('true');
    act(() => vi.advanceTimersByTime(500));
    expect(lock.getAttribute('data-shaking')).toBe('false');
    fireEvent.click(lock);
    expect(key.readOnly).toBe(false);
    expect(screen.getByTitle('Lock to prevent editing')).toBeTruthy();
    expect(screen.queryByRole('group')).toBeNull();
    expect(core.callsOf('whisper_init')).toHaveLength(0);
    expect(core.callsOf('parakeet_init')).toHaveLength(0);
    // Choosing an engine only switches the manager shown.
    fireEvent.change(screen.getByRole('combobox', { name: 'Recognition provider' }), { target: { value: 'parakeet' } });
    await settle();
    expect(card('Lightning')).toBeTruthy();
    expect(setConfig).not.toHaveBeenCalled();
  });

  it('gives each engine a manager of its own: a switch lists the other catalogue and ends the first one', async () => {
    core.on('whisper_get_available_models', () => whisperList({ small: 'Available' }));
    await whisper('small');
    expect(core.listenerCount('model-download-progress')).toBe(1);
    fireEvent.change(screen.getByRole('combobox', { name: 'Recognition provider' }), { target: { value: 'parakeet' } });
    await settle();
    expect(screen.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual(['Lightning', 'Compact']);
    expect(screen.getByRole('status').textContent).toBe(
      'Recordings still use Whisper (local) until you pick a Parakeet model below.',
    );
    expect(core.callsOf('parakeet_get_available_models')).toHaveLength(1);
    expect(core.listenerCount('model-download-progress')).toBe(0);
    expect(core.listenerCount('parakeet-model-download-progress')).toBe(1);
  });

  it.each([
    {
      name: 'Whisper with none on disk says what is missing and how to get it',
      on: {} as Record<string, ModelStatus>,
      said: 'No Whisper model is on disk yet, so recordings still use Parakeet (local). Download one below to switch: a download that completes here becomes the engine.',
    },
    {
      name: 'Whisper with a model on disk says a pick switches',
      on: { small: 'Available' } as Record<string, ModelStatus>,
      said: 'Recordings still use Parakeet (local) until you pick a Whisper model below.',
    },
  ])('choosing $name, and saves nothing until a pick', async ({ on, said }) => {
    core.on('whisper_get_available_models', () => whisperList(on));
    await mount({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null });
    expect(screen.queryByRole('status')).toBeNull();
    fireEvent.change(screen.getByRole('combobox', { name: 'Recognition provider' }), { target: { value: 'localWhisper' } });
    await settle();
    expect(screen.getByRole('status').textContent).toBe(said);
    expect(setConfig).not.toHaveBeenCalled();
    // A download completed here becomes the engine: the note goes with the stored choice.
    act(() => core.emit('model-download-complete', { modelName: 'small' }));
    await settle();
    expect(setConfig).toHaveBeenCalledWith({ provider: 'localWhisper', model: 'small', apiKey: null });
  });
});
