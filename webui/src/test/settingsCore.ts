// A fake core for the settings panels: stored translation settings, notification settings, the
// storage folders, a streaming engine status and the spoken-output devices (each can be changed per
// test).
import { DEFAULT_TRANSLATION_SETTINGS, type TranslationSettings } from '@/lib/translation';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';
import type { VoxtralStatus } from '@/services/translationService';

export interface SettingsCore extends FakeCore {
  translation: TranslationSettings;
  notifications: Record<string, unknown> | null;
  voxtral: VoxtralStatus;
  outputs: string[];
  blackhole: boolean;
}

export const NOT_INSTALLED: VoxtralStatus = {
  available: false,
  ready: false,
  state: 'unavailable',
  model_id: null,
  model_revision: null,
  runtime_revision: null,
  delay_ms: 480,
  error: null,
};

export function installSettingsCore(): SettingsCore {
  const core = installFakeCore() as SettingsCore;
  core.translation = { ...DEFAULT_TRANSLATION_SETTINGS };
  core.notifications = {
    recording_notifications: true,
    notification_preferences: { show_recording_started: true, show_recording_stopped: true, show_recording_paused: true },
  };
  core.voxtral = { ...NOT_INSTALLED };
  core.outputs = ['Headphones'];
  core.blackhole = false;
  core
    .on('get_translation_settings', () => core.translation)
    .on('set_translation_settings', ({ settings }) => {
      core.translation = settings as TranslationSettings;
      return null;
    })
    .on('get_notification_settings', () => {
      if (!core.notifications) throw 'notifications.json is unreadable';
      return core.notifications;
    })
    .on('set_notification_settings', ({ settings }) => {
      core.notifications = settings as Record<string, unknown>;
      return null;
    })
    .on('get_database_directory', () => '/data')
    .on('whisper_get_models_directory', () => '/data/models')
    .on('get_default_recordings_folder_path', () => '/home/u/Videos/quorvantelix-v2-recordings')
    .on('api_get_transcript_config', () => ({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null }))
    .on('get_recording_preferences', () => ({ preferred_mic_device: null, preferred_system_device: null }))
    .on('get_recording_state', () => ({
      is_recording: false,
      is_paused: false,
      is_active: false,
      recording_duration: null,
      active_duration: null,
    }))
    .on('voxtral_status', () => core.voxtral)
    .on('check_blackhole_installed', () => core.blackhole)
    .on('list_output_devices', () => (core.blackhole ? ['BlackHole 2ch', ...core.outputs] : core.outputs))
    .on('open_recordings_folder', () => null);
  return core;
}
