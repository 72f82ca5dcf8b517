// Client of the recording preferences: where recordings go, whether they are kept, the preferred
// devices, and the recordings folder in the desktop's file manager.
import { invoke } from '@/core/bridge';

export interface RecordingPreferences {
  save_folder: string;
  auto_save: boolean;
  file_format: string;
  preferred_mic_device: string | null;
  preferred_system_device: string | null;
  [key: string]: unknown;
}

// What the page assumes until the core answers.
export const DEFAULT_RECORDING_PREFERENCES: RecordingPreferences = {
  save_folder: '',
  auto_save: true,
  file_format: 'mp4',
  preferred_mic_device: null,
  preferred_system_device: null,
};

export const recordingPreferencesService = {
  get: () => invoke<RecordingPreferences>('get_recording_preferences'),
  // The whole object goes back, with whatever fields the core added.
  set: (preferences: RecordingPreferences) => invoke<void>('set_recording_preferences', { preferences }),
  getDefaultFolder: () => invoke<string>('get_default_recordings_folder_path'),
  openFolder: () => invoke<void>('open_recordings_folder'),
};
