import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test/homeCore';
import { flush } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/renderShell';
import { installSettingsCore, type SettingsCore } from '@/test/settingsCore';
import { defaultSpeakerLabel, SPEAKER_NAMES_CHANGED_EVENT } from '@/lib/speakers';
import { appService } from '@/services/appService';
import { GeneralSettings } from './GeneralSettings';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

let core: SettingsCore;
beforeEach(() => {
  window.localStorage.clear();
  core = installSettingsCore();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function mount() {
  renderWithProviders(<GeneralSettings />);
  await act(() => flush(60));
}
const card = (name: string) => screen.getByRole('region', { name });
const saved = () => core.callsOf('set_translation_settings').map((a) => a.settings as Record<string, unknown>);

describe('General settings: live translation card', () => {
  it('offers the nine languages both ways, and off stores original voices', async () => {
    core.translation = { ...core.translation, enabled: true };
    await mount();
    const live = card('Live Translation');
    for (const name of ['I speak / Je parle', 'They speak / Ils parlent']) {
      const options = within(within(live).getByRole('combobox', { name })).getAllByRole('option');
      expect(options.map((o) => o.textContent)).toEqual([
        'Français', 'English', 'Español', 'Deutsch', 'Italiano', 'Português', 'العربية', 'Русский', '中文',
      ]);
    }
    fireEvent.click(within(live).getByRole('switch', { name: 'Live Translation' }));
    await act(() => flush(30));
    expect(core.translation).toMatchObject({ enabled: false, original_audio_when_disabled: true });
    expect(within(live).queryByRole('combobox', { name: 'I speak / Je parle' })).toBeNull();
  });

  it('refuses a second save while one runs, and shows a failed one in both languages', async () => {
    core.translation = { ...core.translation, enabled: true };
    await mount();
    const pending = deferred<null>();
    core.on('set_translation_settings', ({ settings }) =>
      pending.promise.then(() => {
        core.translation = settings as typeof core.translation;
        return null;
      }),
    );
    const they = screen.getByRole('combobox', { name: 'They speak / Ils parlent' });
    fireEvent.change(they, { target: { value: 'de' } });
    await act(() => flush(10));
    expect(they).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByRole('combobox', { name: 'I speak / Je parle' }), { target: { value: 'es' } });
    await act(async () => {
      pending.resolve(null);
      await flush(30);
    });
    expect(saved()).toHaveLength(1);
    expect(core.translation).toMatchObject({ target_lang: 'de', my_lang: 'fr' });

    core.on('set_translation_settings', () => {
      throw 'disk full';
    });
    fireEvent.change(screen.getByRole('combobox', { name: 'I speak / Je parle' }), { target: { value: 'it' } });
    await act(() => flush(30));
    expect(screen.getByRole('alert').textContent).toBe('Could not save translation settings. / Réglages non enregistrés. disk full');
    expect(core.translation.my_lang).toBe('fr');
  });

  it('without a streaming server says it is not installed and never lets "voxtral" be chosen', async () => {
    await mount();
    const panel = screen.getByRole('region', { name: 'Speech recognition / Reconnaissance vocale' });
    expect(
      within(panel).getByText(
        'Voxtral is not installed. Install the local model first. / Voxtral n’est pas installé. Installez d’abord le modèle local.',
      ),
    ).toBeTruthy();
    const engine = within(panel).getByRole('combobox', { name: 'Recognition engine / Moteur de reconnaissance' });
    expect(within(engine).getByRole('option', { name: 'Voxtral Realtime — experimental / expérimental' })).toHaveProperty(
      'disabled',
      true,
    );
    expect(within(engine).getByRole('option', { name: 'Parakeet · parakeet-tdt-0.6b-v3-int8' })).toBeTruthy();
    fireEvent.change(engine, { target: { value: 'voxtral' } });
    await act(() => flush(20));
    expect(saved()).toHaveLength(0);
    expect(within(panel).queryByRole('button', { name: 'Load Voxtral / Charger Voxtral' })).toBeNull();
  });

  it('saves names and terms when the field loses focus, and only when they changed', async () => {
    await mount();
    const field = screen.getByRole('textbox', { name: 'Names and specialist terms' });
    fireEvent.blur(field);
    await act(() => flush(10));
    expect(saved()).toHaveLength(0);
    fireEvent.change(field, { target: { value: 'Ana Ruiz, Northwind' } });
    expect(saved()).toHaveLength(0);
    fireEvent.blur(field);
    await act(() => flush(20));
    expect(core.translation.vocabulary).toBe('Ana Ruiz, Northwind');
  });
});

describe('General settings: spoken output', () => {
  beforeEach(() => {
    core.translation = { ...core.translation, enabled: true, target_lang: 'en', spoken_enabled: true };
  });

  it('keeps two quick changes, each applied to the newest record', async () => {
    core.translation = { ...core.translation, spoken_enabled: false };
    await mount();
    const slow = deferred<null>();
    let first = true;
    core.on('set_translation_settings', ({ settings }) => {
      const apply = () => {
        core.translation = settings as typeof core.translation;
        return null;
      };
      if (!first) return apply();
      first = false;
      return slow.promise.then(apply);
    });
    const spoken = screen.getByRole('region', { name: 'Spoken translation' });
    fireEvent.click(within(spoken).getByRole('switch', { name: 'Spoken translation' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Speaker identification' }));
    await act(async () => {
      slow.resolve(null);
      await flush(40);
    });
    expect(core.translation).toMatchObject({ spoken_enabled: true, speaker_id_v2_enabled: false });
    fireEvent.change(within(spoken).getByRole('combobox', { name: 'Voice' }), { target: { value: 'bf_emma' } });
    await act(() => flush(30));
    expect(core.translation).toMatchObject({ spoken_enabled: true, tts_voice: 'bf_emma', speaker_id_v2_enabled: false });
  });

  it('installs the virtual device, lists it, and keeps a missing device as not connected', async () => {
    core.translation = { ...core.translation, output_device: 'USB Speakers' };
    core.on('install_blackhole', () => {
      core.blackhole = true;
      return { status: 'installed', output: '' };
    });
    await mount();
    const spoken = screen.getByRole('region', { name: 'Spoken translation' });
    expect(within(spoken).getByText('BlackHole: not found')).toBeTruthy();
    const device = within(spoken).getByRole('combobox', { name: 'Output device' });
    expect(within(device).getAllByRole('option').map((o) => o.textContent)).toEqual(['USB Speakers (not connected)', 'Headphones']);
    fireEvent.click(within(spoken).getByRole('button', { name: 'Install BlackHole' }));
    await act(() => flush(30));
    expect(within(spoken).getByText('BlackHole: installed ✓')).toBeTruthy();

    const options = within(within(spoken).getByRole('combobox', { name: 'Output device' })).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['USB Speakers (not connected)', 'BlackHole 2ch', 'Headphones']);
  });

  it.each([
    ['brew_missing', 'pactl, PulseAudio’s command-line tool, is not installed.'],
    ['failed', 'Install failed: cask refused'],
  ])('an install ending in %s says so and checks again', async (status, text) => {
    core.on('install_blackhole', () => ({ status, output: 'cask refused' }));
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Install BlackHole' }));
    await act(() => flush(30));
    expect(screen.getByText(text, { exact: false })).toBeTruthy();
    expect(core.callsOf('check_blackhole_installed')).toHaveLength(2);
  });

  it('warns when the spoken output is the captured system device', async () => {
    core.translation = { ...core.translation, output_device: 'Headphones' };
    core.on('get_recording_preferences', () => ({ preferred_system_device: 'Headphones (output)' }));
    await mount();
    expect(screen.getByRole('alert').textContent).toContain(
      'TTS output device matches your system audio capture (Headphones). This may cause a feedback loop.',
    );
  });

  it('replaces an English voice when they speak German, and has no voice for Chinese', async () => {
    core.translation = { ...core.translation, tts_voice: 'af_bella' };
    await mount();
    fireEvent.change(screen.getByRole('combobox', { name: 'They speak / Ils parlent' }), { target: { value: 'de' } });
    await act(() => flush(30));
    expect(core.translation).toMatchObject({ target_lang: 'de', tts_voice: 'native_de_anna' });
    fireEvent.change(screen.getByRole('combobox', { name: 'They speak / Ils parlent' }), { target: { value: 'zh' } });
    await act(() => flush(30));
    expect(core.translation).toMatchObject({ spoken_enabled: false, tts_voice: '' });
    expect(screen.getByRole('switch', { name: 'Spoken translation' })).toHaveProperty('disabled', true);
    expect(screen.getAllByText(/^Subtitles only: no voice is available for this output language\./)).toHaveLength(1);
  });

  it('keeps at most 128 participant voices, dropping the oldest for a new participant', async () => {
    const overrides: Record<string, string> = {};
    for (let i = 0; i < 128; i++) overrides[`old${i}:system:S1`] = 'ff_siwis';
    core.translation = { ...core.translation, speaker_voice_overrides: overrides };
    core.on('get_recording_state', () => ({ is_recording: false, is_paused: false, is_active: false, recording_session_id: 's9' }));
    await mount();
    await act(async () => {
      core.emit('recording-started', { recording_session_id: 's9' });
      await flush(10);
      core.emit('translation-result', {
        recording_session_id: 's9', segment_id: 1, source: 'system:S2', original: 'hola', translated: 'salut',
        target_lang: 'fr', tts_voice: 'native_fr_thomas', number_warning: false,
      });
      core.emit('translation-result', {
        recording_session_id: 's9', segment_id: 2, source: 'system:S2:x', original: 'x', translated: 'x',
        target_lang: 'fr', tts_voice: null, number_warning: false,
      });
      await flush(20);
    });
    const voices = screen.getByRole('region', { name: 'Voices for this meeting / Voix de cette réunion' });
    const row = within(voices).getByRole('combobox', { name: 'Speaker S2' });
    expect(within(voices).getAllByRole('combobox')).toHaveLength(1);
    expect(within(row).getAllByRole('option')[0]?.textContent).toBe('Use selected voice · Thomas (male, FR · espeak-ng)');
    fireEvent.change(row, { target: { value: 'ff_siwis' } });
    await act(() => flush(30));
    const stored = core.translation.speaker_voice_overrides;
    expect(Object.keys(stored)).toHaveLength(128);
    expect(stored['old0:system:S1']).toBeUndefined();
    expect(stored['s9:system:S2']).toBe('ff_siwis');
    fireEvent.change(row, { target: { value: '__auto__' } });
    await act(() => flush(30));
    expect(core.translation.speaker_voice_overrides['s9:system:S2']).toBeUndefined();
  });
});

describe('General settings: other cards', () => {
  it('turns meeting notifications off for both start and stop, and leaves other fields', async () => {
    await mount();
    const notifications = screen.getByRole('switch', { name: 'Meeting notifications' });
    expect(notifications).toHaveProperty('checked', true);
    fireEvent.click(notifications);
    await act(() => flush(20));
    expect(core.notifications).toMatchObject({
      recording_notifications: true,
      notification_preferences: { show_recording_started: false, show_recording_stopped: false, show_recording_paused: true },
    });
  });

  it('with notification settings missing shows the switch on and stores nothing', async () => {
    core.notifications = null;
    await mount();
    const notifications = screen.getByRole('switch', { name: 'Meeting notifications' });
    expect(notifications).toHaveProperty('checked', true);
    fireEvent.click(notifications);
    await act(() => flush(20));
    expect(core.callsOf('set_notification_settings')).toHaveLength(0);
  });

  it('the name "Ana" becomes the label of microphone lines at once', async () => {
    await mount();
    const heard = vi.fn();
    window.addEventListener(SPEAKER_NAMES_CHANGED_EVENT, heard);
    fireEvent.change(screen.getByRole('textbox', { name: 'Your name in transcripts' }), { target: { value: ' Ana ' } });
    window.removeEventListener(SPEAKER_NAMES_CHANGED_EVENT, heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem('speaker_display_name')).toBe('Ana');
    expect(defaultSpeakerLabel('mic')).toBe('Ana');
  });

  it('shows and opens the recordings folder', async () => {
    await mount();
    expect(screen.getByText('/home/u/Videos/quorvantelix-v2-recordings')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Folder' }));
    await act(() => flush(10));
    expect(core.callsOf('open_recordings_folder')).toHaveLength(1);
    expect(screen.getByRole('region', { name: 'Usage Analytics' })).toBeTruthy();
  });
});

describe('General settings: quitting', () => {
  it('offers Quit in the window only, through the same exit as the tray', async () => {
    await mount();
    expect(screen.queryByRole('region', { name: 'Quit' })).toBeNull();
    cleanup();
    vi.spyOn(appService, 'isWindowShell').mockReturnValue(true);
    core.on('plugin:process|exit', () => null);
    await mount();
    fireEvent.click(within(card('Quit')).getByRole('button', { name: 'Quit Quorvantelix' }));
    await act(() => flush(10));
    expect(core.callsOf('plugin:process|exit')).toEqual([{ code: 0 }]);
  });
});
