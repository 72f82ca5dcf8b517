import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import type { ModelConfig } from '@/services/configService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';
import type { DeviceSlotProps as DeviceSlot } from './DeviceSelectionSlot';
import type { ModelSettingsSlotProps as ModelSlot } from './ModelSettingsSlot';
import { RecordingSettings } from './RecordingSettings';
import { SummaryLanguageCard } from './SummaryLanguageCard';
import { SummaryModelSettings } from './SummarySettings';

const slots = vi.hoisted(() => ({ model: null as null | ModelSlot, devices: null as null | DeviceSlot }));
vi.mock('./ModelSettingsSlot', () => ({
  ModelSettingsSlot: (props: ModelSlot) => {
    slots.model = props;
    return null;
  },
}));
vi.mock('./DeviceSelectionSlot', () => ({
  DeviceSelectionSlot: (props: DeviceSlot) => {
    slots.devices = props;
    return null;
  },
}));
vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const PREFS = {
  save_folder: '/home/u/Recordings',
  auto_save: true,
  file_format: 'mp4',
  preferred_mic_device: 'USB Mic (input)',
  preferred_system_device: null,
  extra_field: 7,
};

let core: FakeCore;
beforeEach(() => {
  window.localStorage.clear();
  fakeWindowWidth(1200);
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
  core = installFakeCore();
  core.on('check_first_launch', () => false);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function mount(node: React.ReactNode) {
  renderWithProviders(node);
  await act(() => flush(60));
}

describe('Recordings tab', () => {
  it('falls back to the default folder when the preferences cannot be read', async () => {
    core.on('get_recording_preferences', () => {
      throw 'no database';
    });
    core.on('get_default_recordings_folder_path', () => '/home/u/Music/quorvantelix-recordings');
    await mount(<RecordingSettings />);
    expect(screen.getByText('/home/u/Music/quorvantelix-recordings')).toBeTruthy();
    expect(screen.getByText('MP4 files', { exact: false })).toBeTruthy();
    expect(screen.getByText(/holding audio\.mp4, transcripts\.json and metadata\.json\.$/)).toBeTruthy();
    expect(screen.queryByText(/recording_YYYYMMDD/)).toBeNull();
  });

  it('sends the whole object back and keeps a switched value when the save fails', async () => {
    core.on('get_recording_preferences', () => PREFS);
    core.on('set_recording_preferences', () => {
      throw 'disk full';
    });
    await mount(<RecordingSettings />);
    fireEvent.click(screen.getByRole('switch', { name: 'Save Audio Recordings' }));
    await act(() => flush(30));
    expect(core.callsOf('set_recording_preferences')).toEqual([{ preferences: { ...PREFS, auto_save: false } }]);
    expect(toast.error).toHaveBeenCalledWith('Failed to save device preferences', { description: 'disk full' });
    expect(screen.getByRole('switch', { name: 'Save Audio Recordings' }).getAttribute('aria-checked')).toBe('false');
    expect(screen.getByText(/Audio recording is disabled/)).toBeTruthy();
    // Saving has ended: the switch takes another change.
    expect(screen.getByRole('switch', { name: 'Save Audio Recordings' }).hasAttribute('disabled')).toBe(false);
  });

  it('writes the reminder flag to preferences.json, and says so when the store refuses', async () => {
    core.on('get_recording_preferences', () => PREFS);
    await mount(<RecordingSettings />);
    const reminder = screen.getByRole('switch', { name: 'Recording Start Notification' });
    expect(reminder.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(reminder);
    await act(() => flush(30));
    expect(core.stores.get('preferences.json')?.get('show_recording_notification')).toBe(false);
    expect(toast.success).toHaveBeenCalledWith('Preference saved');
    core.on('plugin:store|save', () => {
      throw 'read-only';
    });
    fireEvent.click(reminder);
    await act(() => flush(30));
    expect(toast.error).toHaveBeenCalledWith('Failed to save preference');
    expect(reminder.getAttribute('aria-checked')).toBe('true');
  });
});

describe('Summary model configuration frame', () => {
  it('completes a custom endpoint record from its settings and follows updates without logging keys', async () => {
    core.on('api_get_model_config', () => ({ provider: 'custom-openai', model: 'old', whisperModel: 'small', apiKey: null }));
    core.on('api_get_api_key', () => 'sk-stored');
    core.on('api_get_custom_openai_config', () => ({
      displayName: '',
      endpoint: 'http://localhost:8080/v1',
      model: 'qwen',
      apiKey: 'sk-custom',
      maxTokens: 512,
      temperature: null,
      topP: 0.9,
    }));
    const log = vi.spyOn(console, 'log');
    await mount(<SummaryModelSettings />);
    const probe = () => slots.model?.modelConfig;
    expect(core.callsOf('api_get_api_key')).toContainEqual({ provider: 'custom-openai' });
    expect(probe()).toMatchObject({
      provider: 'custom-openai',
      model: 'qwen',
      apiKey: 'sk-stored',
      customOpenAIDisplayName: null,
      customOpenAIEndpoint: 'http://localhost:8080/v1',
      customOpenAIModel: 'qwen',
      customOpenAIApiKey: 'sk-custom',
      maxTokens: 512,
      temperature: null,
      topP: 0.9,
    });
    const update = { provider: 'openai', model: 'gpt-4', whisperModel: 'small', apiKey: 'sk-secret', ollamaEndpoint: null, customOpenAIApiKey: 'sk-c2' };
    act(() => core.emit('model-config-updated', update));
    expect(probe()).toEqual(update);
    const logged = JSON.stringify(log.mock.calls);
    expect(logged).toContain('SummaryModelSettings received model-config-updated event:');
    expect(logged).not.toContain('sk-secret');
    expect(logged).not.toContain('sk-c2');
    expect(core.listenerCount('model-config-updated')).toBe(2); // with the configuration context's own
    cleanup();
    expect(core.listenerCount('model-config-updated')).toBe(0);
  });

  it('offers the settings only once the stored record is in, so a late record cannot undo a choice', async () => {
    const asked: ((record: unknown) => void)[] = [];
    core.on('api_get_model_config', () => new Promise((resolve) => asked.push(resolve)));
    slots.model = null;
    await mount(<SummaryModelSettings />);
    expect(slots.model).toBeNull();
    await act(async () => {
      for (const answer of asked) answer({ provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', apiKey: null });
      await flush(20);
    });
    const shown = slots.model as ModelSlot | null;
    expect(shown?.modelConfig).toMatchObject({ provider: 'builtin-ai', model: 'qwen3.5:2b' });
  });

  it('saves five fields, then announces the record; a failed load or save says so', async () => {
    core.on('api_get_model_config', () => {
      throw 'locked';
    });
    await mount(<SummaryModelSettings />);
    expect(slots.model?.skipInitialFetch).toBe(true);
    const save = (c: ModelConfig) => slots.model!.onSave(c);
    expect(toast.error).toHaveBeenCalledWith('Failed to load model settings');
    const heard: unknown[] = [];
    core.handlers.delete('plugin:event|emit');
    const record = { provider: 'claude', model: 'claude-3-5-sonnet-latest', whisperModel: 'large-v3', apiKey: 'k', ollamaEndpoint: null, extra: 1 };
    core.on('plugin:event|emit', (a) => void heard.push(a));
    core.on('api_save_model_config', () => null);
    await act(() => save(record));
    expect(core.callsOf('api_save_model_config')).toEqual([
      { provider: 'claude', model: 'claude-3-5-sonnet-latest', whisperModel: 'large-v3', apiKey: 'k', ollamaEndpoint: null },
    ]);
    expect(heard).toEqual([{ event: 'model-config-updated', payload: record }]);
    expect(toast.success).toHaveBeenCalledWith('Model settings saved successfully');
    core.on('api_save_model_config', () => {
      throw 'no';
    });
    await act(() => save(record));
    expect(toast.error).toHaveBeenCalledWith('Failed to save model settings');
  });
});

describe('Summary language card', () => {
  it('adds at the front up to five, pins and unpins, and unpins a removed pinned language', async () => {
    window.localStorage.setItem('summaryLanguageRecents', JSON.stringify(['fr', 'de', 'es', 'it']));
    window.localStorage.setItem('summaryLanguageDefault', 'de');
    await mount(<SummaryLanguageCard />);
    const chips = () => screen.getAllByRole('button', { name: /^(Pin|Unpin) / }).map((b) => b.getAttribute('aria-label'));
    expect(chips()).toEqual([
      'Pin French as default',
      'Unpin German as default',
      'Pin Spanish as default',
      'Pin Italian as default',
    ]);
    expect(screen.getByText('Default: German - click it again to unset. Max 5 quick-switch options.')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '＋ Add language' }));
    fireEvent.click(within(screen.getByRole('listbox', { name: 'Summary languages' })).getByRole('option', { name: /^Japanese/ }));
    await act(() => flush());
    expect(screen.queryByRole('dialog', { name: 'Pick summary language' })).toBeNull();
    expect(JSON.parse(window.localStorage.getItem('summaryLanguageRecents')!)).toEqual(['ja', 'fr', 'de', 'es', 'it']);
    expect(screen.getByRole('button', { name: '＋ Add language' }).hasAttribute('disabled')).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Pin French as default' }));
    expect(window.localStorage.getItem('summaryLanguageDefault')).toBe('fr');
    fireEvent.click(screen.getByRole('button', { name: 'Remove French' }));
    expect(window.localStorage.getItem('summaryLanguageDefault')).toBeNull();
    expect(screen.getByText('Click any language to set it as your default. Max 5 quick-switch options.')).toBeTruthy();
    expect(screen.getByRole('button', { name: '＋ Add language' }).hasAttribute('disabled')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Pin German as default' }));
    fireEvent.click(screen.getByRole('button', { name: 'Unpin German as default' }));
    expect(window.localStorage.getItem('summaryLanguageDefault')).toBeNull();
  });
});
