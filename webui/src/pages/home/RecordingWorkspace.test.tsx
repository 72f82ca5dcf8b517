import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { HomePage } from '@/pages/HomePage';
import { flush } from '@/test/fakeCore';
import { resetRecoveryDatabase } from '@/test/idb';
import { deferred, installHomeCore, type HomeCore } from '@/test/homeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';
import { transcriptUpdate } from '@/test/transcriptUpdate';
import { LanguageSelector } from './LanguageSelector';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const START = 'start_recording_with_devices_and_meeting';

describe('home page workspace and dialogs', { timeout: 30000 }, () => {
  let core: HomeCore;
  beforeEach(() => {
    vi.mocked(toast.error).mockClear();
    vi.mocked(toast.success).mockClear();
    window.sessionStorage.clear();
    window.localStorage.clear();
    fakeWindowWidth(1400);
    core = installHomeCore();
  });
  afterEach(async () => {
    cleanup();
    vi.restoreAllMocks();
    await resetRecoveryDatabase();
  });

  async function mount() {
    renderWithProviders(<HomePage />);
    await act(() => flush(60));
  }
  const openTranslationPanel = () => {
    fireEvent.click(screen.getByRole('button', { name: /^Meeting translation controls \/ Traduction de la réunion/ }));
    return screen.getByRole('region', { name: 'Live translation settings' });
  };
  // Presses the panel's switch and returns the settings it saved last.
  const pressTranslationSwitch = async (panel: HTMLElement) => {
    fireEvent.click(within(panel).getByRole('switch', { name: 'Translations enabled' }));
    await act(() => flush(30));
    return core.callsOf('set_translation_settings').at(-1)!.settings;
  };
  const useWhisper = (model = 'large-v3') =>
    core.on('api_get_transcript_config', () => ({ provider: 'localWhisper', model, apiKey: null }));

  it('with Parakeet: no language button, and the quality nudge until dismissed', async () => {
    await mount();
    expect(screen.getByRole('heading', { name: 'Recording' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Choose what to record' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Choose transcription language' })).toBeNull();
    expect(screen.getByText('Better transcripts available.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Better transcripts available.')).toBeNull();
    expect(window.localStorage.getItem('qv-quality-nudge-dismissed-v1')).toBe('1');
    cleanup();
    await mount();
    expect(screen.queryByText('Better transcripts available.')).toBeNull();
  });

  it.each([
    ['parakeet', true],
    ['localWhisper', false],
  ])('with the stored provider %s the nudge shows: %s, and never before that choice is read', async (provider, shown) => {
    const held = deferred<unknown>();
    core.on('api_get_transcript_config', async () => {
      await held.promise;
      return { provider, model: 'm', apiKey: null };
    });
    await mount();
    expect(screen.getByRole('heading', { name: 'Recording' })).toBeTruthy();
    expect(screen.queryByText('Better transcripts available.')).toBeNull();
    held.resolve(null);
    await act(() => flush(60));
    expect(screen.queryByText('Better transcripts available.') !== null).toBe(shown);
  });

  it('counts and draws the live lines as plain text, with the state chip of the recording', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    await act(() => flush(60));
    expect(screen.getByText('Recording', { selector: 'header span' })).toBeTruthy();
    expect(screen.getByRole('button', { name: /^Copy the full transcript/ })).toHaveProperty('disabled', true);
    const update = (sequence_id: number, text: string) =>
      transcriptUpdate(sequence_id, { text, timestamp: '00:00:01' });
    await act(async () => core.emit('transcript-update', update(1, '<img src=x onerror=alert(1)> hello')));
    await waitFor(() => expect(screen.getByText('1 segment')).toBeTruthy(), { timeout: 5000 });
    // The newest line is revealed progressively; wait for the whole text.
    await waitFor(() => expect(screen.getByText('<img src=x onerror=alert(1)> hello', { exact: false })).toBeTruthy(), {
      timeout: 5000,
    });
    expect(document.querySelector('img')).toBeNull();
    await act(async () => core.emit('transcript-update', update(2, 'second line')));
    await waitFor(() => expect(screen.getByText('2 segments')).toBeTruthy(), { timeout: 5000 });
    expect(screen.getByRole('button', { name: /^Copy the full transcript/ })).toHaveProperty('disabled', false);
    await act(async () => {
      core.recording.paused = true;
      core.emit('recording-paused', null);
    });
    expect(screen.getByText('Paused', { selector: 'header span' })).toBeTruthy();
  });

  it('offers Parakeet only automatic detection in the language selector', () => {
    render(<LanguageSelector selectedLanguage="auto" onLanguageChange={async () => undefined} provider="parakeet" />);
    const options = within(screen.getByRole('combobox', { name: 'Speech recognition language' })).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['Auto Detect (Original Language)']);
    expect(screen.getByText('Parakeet detects the spoken language automatically')).toBeTruthy();
    expect(screen.getByText('⚠️ Auto Detect may produce incorrect results')).toBeTruthy();
  });

  it('with Whisper: chooses the recognition language from the toolbar dialog, and reports a failed save', async () => {
    useWhisper();
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Choose transcription language' }));
    const dialog = await screen.findByRole('dialog', { name: 'Language settings' });
    const select = within(dialog).getByRole('combobox', { name: 'Speech recognition language' });
    expect(within(select).getAllByRole('option')).toHaveLength(101);
    expect(within(select).getByRole('option', { name: 'French (fr)' })).toBeTruthy();
    fireEvent.change(select, { target: { value: 'fr' } });
    await act(() => flush(30));
    expect(core.callsOf('set_language_preference').at(-1)).toEqual({ language: 'fr' });
    expect(toast.success).toHaveBeenCalledWith('Language preference saved', {
      description: 'Transcription language set to French',
    });
    expect(within(dialog).getByText('French', { selector: 'strong' })).toBeTruthy();
    expect(screen.getByText('French', { selector: 'header strong' })).toBeTruthy();

    core.on('set_language_preference', () => {
      throw 'Failed to set language preference: poisoned';
    });
    fireEvent.change(select, { target: { value: 'de' } });
    await act(() => flush(30));
    expect(toast.error).toHaveBeenCalledWith('Failed to save language preference', {
      description: 'Failed to set language preference: poisoned',
    });
    expect(select).toHaveProperty('disabled', false);
    expect(within(dialog).getByText('French', { selector: 'strong' })).toBeTruthy();
  });

  it('names both translation directions and switches to original voices from the panel', async () => {
    core.translation = { ...core.translation, enabled: true, outbound_target_lang: 'fr', inbound_target_lang: 'en' };
    await mount();
    expect(screen.getByText('They hear Français · I hear English')).toBeTruthy();
    const panel = openTranslationPanel();
    expect(await pressTranslationSwitch(panel)).toMatchObject({ enabled: false, original_audio_when_disabled: true });
    expect(screen.getByText('Original voices', { selector: 'header strong' })).toBeTruthy();
    expect(within(panel).getByText(/^Original voices \/ Voix originales\./)).toBeTruthy();

    core.on('set_translation_settings', () => {
      throw 'store unavailable';
    });
    fireEvent.click(within(panel).getByRole('switch', { name: 'Translations enabled' }));
    await act(() => flush(30));
    expect(within(panel).getByRole('alert').textContent).toBe(
      'Could not save translation settings. / Réglages non enregistrés. store unavailable',
    );
    expect(screen.getByText('Original voices', { selector: 'header strong' })).toBeTruthy();
  });

  it('says in the header that nothing is translated while no translation model is on disk', async () => {
    const missing =
      'No translation model is on disk yet, so recordings are transcribed without translation. Download one in ' +
      'Settings › Models; translation starts with the next sentence once it is there.';
    core.on('check_translation_readiness', () => [missing]);
    core.translation = { ...core.translation, enabled: true, outbound_target_lang: 'fr', inbound_target_lang: 'en' };
    await mount();
    const header = screen.getByRole('heading', { name: 'Recording' }).closest('header')!;
    expect(within(header).getByText('· not translating', { exact: false })).toBeTruthy();
    expect(within(header).getByRole('status', { name: 'What live translation is missing' }).textContent).toBe(missing);
    // Off, nothing is said to be missing.
    core.translation = { ...core.translation, enabled: false };
    cleanup();
    await mount();
    const off = screen.getByRole('heading', { name: 'Recording' }).closest('header')!;
    expect(within(off).queryByText('· not translating', { exact: false })).toBeNull();
    expect(within(off).queryByRole('status', { name: 'What live translation is missing' })).toBeNull();
  });

  it('turns translations off even when the original voices cannot be routed, and says why', async () => {
    const refusal = 'Select explicit outgoing and listening devices for original audio; system defaults are not used.';
    core.translation = { ...core.translation, enabled: true };
    core.on('set_translation_settings', (args) => {
      if ((args.settings as { original_audio_when_disabled: boolean }).original_audio_when_disabled) throw refusal;
      return null;
    });
    await mount();
    const panel = openTranslationPanel();
    expect(await pressTranslationSwitch(panel)).toMatchObject({ enabled: false, original_audio_when_disabled: false });
    expect(screen.getByText('Off', { selector: 'header strong' })).toBeTruthy();
    expect(within(panel).queryByRole('alert')).toBeNull();
    expect(within(panel).getByText(`Translations are off; original voices stay off. ${refusal}`)).toBeTruthy();
  });

  it('says in the panel what translation is missing, asked again after each change', async () => {
    const missing = 'No translation model is on disk yet, so recordings are transcribed without translation.';
    core.translation = { ...core.translation, enabled: true };
    core.on('check_translation_readiness', () => [missing]);
    await mount();
    openTranslationPanel();
    const told = await screen.findByRole('status', { name: 'What live translation is missing' });
    expect(told.textContent).toBe(missing);
    core.on('check_translation_readiness', () => []);
    fireEvent.change(screen.getByRole('combobox', { name: 'They hear / Ils entendent: language' }), { target: { value: 'de' } });
    await act(() => flush(30));
    expect(screen.queryByRole('status', { name: 'What live translation is missing' })).toBeNull();
  });

  it('offers subtitles only for a language without a voice', async () => {
    core.translation = { ...core.translation, enabled: true, outbound_target_lang: 'ar', spoken_enabled: true };
    await mount();
    fireEvent.click(screen.getByRole('button', { name: /^Meeting translation controls \/ Traduction de la réunion/ }));
    const box = screen.getByRole('checkbox', { name: 'They hear / Ils entendent: spoken audio' });
    expect(box).toHaveProperty('checked', false);
    expect(box).toHaveProperty('disabled', true);
    expect(screen.getAllByText(/^Subtitles only: no voice is available in this language\./)).toHaveLength(1);
    expect(screen.getByRole('checkbox', { name: 'I hear / J’entends: spoken audio' })).toHaveProperty('disabled', false);
  });

  it('turns spoken audio back on when the user returns from a language without a voice', async () => {
    core.translation = { ...core.translation, enabled: true, outbound_target_lang: 'en', spoken_enabled: true };
    await mount();
    openTranslationPanel();
    const language = screen.getByRole('combobox', { name: 'They hear / Ils entendent: language' });
    const spoken = () => screen.getByRole('checkbox', { name: 'They hear / Ils entendent: spoken audio' });
    fireEvent.change(language, { target: { value: 'zh' } });
    await act(() => flush(30));
    expect(core.callsOf('set_translation_settings').at(-1)!.settings).toMatchObject({ outbound_target_lang: 'zh', spoken_enabled: false });
    expect(spoken()).toHaveProperty('checked', false);
    fireEvent.change(language, { target: { value: 'es' } });
    await act(() => flush(30));
    expect(core.callsOf('set_translation_settings').at(-1)!.settings).toMatchObject({
      outbound_target_lang: 'es',
      spoken_enabled: true,
      tts_voice: 'ef_dora',
    });
    expect(spoken()).toHaveProperty('checked', true);
  });

  it('closes the model dialog when the configured Whisper model finishes downloading, not for another model', async () => {
    useWhisper('large-v3');
    await mount();
    // Before the dialog opens, so that its model panel (which picks any finished model) is not there.
    await act(async () => core.emit('model-download-complete', { modelName: 'small' }));
    expect(toast.success).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: /^Recognition engine and model/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Choose Whisper / Parakeet model' }));
    const dialog = await screen.findByRole('dialog', { name: 'Transcription Model Settings' });
    expect(within(dialog).getByRole('button', { name: 'Done' })).toBeTruthy();
    await act(async () => core.emit('model-download-complete', { modelName: 'large-v3' }));
    expect(toast.success).toHaveBeenCalledWith('Model ready! Closing window...', { duration: 1500 });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull(), { timeout: 4000 });
  });

  it('confirms the chosen devices and edits the summary model from the dialogs the error panel opens', async () => {
    core.on(START, () => {
      throw 'Selected microphone is unavailable';
    });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    await act(() => flush(60));
    fireEvent.click(screen.getByRole('button', { name: 'Audio settings' }));
    const devices = await screen.findByRole('dialog', { name: 'Audio device settings' });
    fireEvent.click(within(devices).getByRole('button', { name: 'Done' }));
    expect(toast.success).toHaveBeenCalledWith('Devices selected', {
      description: 'Microphone: Default, System Audio: Default',
    });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    core.on(START, () => {
      throw 'Failed to start recording: disk full';
    });
    fireEvent.click(screen.getByRole('button', { name: 'Retry recording' }));
    await act(() => flush(60));
    fireEvent.click(screen.getByRole('button', { name: 'Recording settings' }));
    const prefs = await screen.findByRole('dialog', { name: 'Preferences' });
    const providers = within(prefs).getByRole('combobox', { name: 'Summarization provider' }) as HTMLSelectElement;
    // The quick choice has its own order and leaves out the custom server.
    expect([...providers.options].map((o) => [o.value, o.textContent])).toEqual([
      ['builtin-ai', 'Built-in AI'],
      ['claude', 'Claude'],
      ['groq', 'Groq'],
      ['ollama', 'Ollama'],
      ['openrouter', 'OpenRouter'],
      ['openai', 'OpenAI'],
    ]);
    fireEvent.change(providers, { target: { value: 'claude' } });
    expect(within(prefs).getByRole('combobox', { name: 'Summarization model' })).toHaveProperty(
      'value',
      'claude-3-5-sonnet-latest',
    );
    fireEvent.click(within(prefs).getByRole('button', { name: 'Close preferences' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  describe('permission banner', () => {
    const asPlatform = (ua: string) => vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue(ua);

    it('on macOS names what is missing and opens the matching privacy pane', async () => {
      asPlatform('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
      core.on('get_audio_devices', () => [{ name: 'Speakers', device_type: 'Output' }]);
      core.on('open_system_settings', () => null);
      await mount();
      expect(screen.getByRole('heading', { name: 'Microphone Permission Required' })).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Open Microphone Settings' }));
      await act(() => flush(10));
      expect(core.callsOf('open_system_settings')).toEqual([{ preferencePane: 'Privacy_Microphone' }]);
      expect(screen.queryByRole('button', { name: 'Open Screen Recording Settings' })).toBeNull();

      const before = core.callsOf('get_audio_devices').length;
      core.on('get_audio_devices', () => [
        { name: 'Mic', device_type: 'Input' },
        { name: 'Speakers', device_type: 'Output' },
      ]);
      fireEvent.click(screen.getByRole('button', { name: 'Recheck' }));
      await act(() => flush(30));
      expect(core.callsOf('get_audio_devices').length).toBe(before + 1);
      expect(screen.queryByRole('heading', { name: 'Microphone Permission Required' })).toBeNull();
    });

    it('never shows on Linux', async () => {
      asPlatform('Mozilla/5.0 (X11; Linux x86_64)');
      core.on('get_audio_devices', () => []);
      await mount();
      expect(screen.queryByRole('heading', { name: 'Permissions Required' })).toBeNull();
    });
  });
});
