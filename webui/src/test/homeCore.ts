// A fake core for the home page: a microphone and a system device, a downloaded Parakeet model, and
// a recording that starts and stops the way the core answers (each can be changed per test).
import { DEFAULT_TRANSLATION_SETTINGS, type TranslationSettings } from '@/lib/translation';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface HomeCore extends FakeCore {
  recording: { active: boolean; paused: boolean; activeDuration: number | null };
  translation: TranslationSettings;
}

export function installHomeCore(): HomeCore {
  const core = installFakeCore() as HomeCore;
  core.recording = { active: false, paused: false, activeDuration: null };
  core.translation = { ...DEFAULT_TRANSLATION_SETTINGS };
  core
    .on('get_audio_devices', () => [
      { name: 'Built-in Microphone', device_type: 'Input' },
      { name: 'Speakers', device_type: 'Output' },
    ])
    .on('api_get_transcript_config', () => ({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null }))
    .on('get_translation_settings', () => core.translation)
    .on('set_translation_settings', ({ settings }) => {
      core.translation = settings as TranslationSettings;
      return null;
    })
    .on('parakeet_init', () => null)
    .on('parakeet_has_available_models', () => true)
    .on('parakeet_get_available_models', () => [{ name: 'parakeet-tdt-0.6b-v3-int8', status: 'Available' }])
    .on('whisper_init', () => null)
    .on('whisper_has_available_models', () => true)
    .on('whisper_get_available_models', () => [])
    .on('is_recording', () => core.recording.active)
    .on('get_recording_state', () => ({
      is_recording: core.recording.active,
      is_paused: core.recording.paused,
      is_active: core.recording.active && !core.recording.paused,
      recording_duration: core.recording.activeDuration,
      active_duration: core.recording.activeDuration,
      recording_session_id: core.recording.active ? 's1' : null,
    }))
    .on('start_recording_with_devices_and_meeting', () => {
      core.recording.active = true;
      core.recording.activeDuration = 0;
      core.emit('recording-started', { recording_session_id: 's1' });
      return null;
    })
    .on('pause_recording', () => null)
    .on('resume_recording', () => null)
    .on('cancel_recording_start', () => null)
    .on('plugin:path|resolve_directory', () => '/data/app')
    .on('stop_recording', () => {
      core.recording.active = false;
      core.emit('recording-stopped', { recording_session_id: 's1' });
      return null;
    })
    .on('set_language_preference', () => null);
  return core;
}
