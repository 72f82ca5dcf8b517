// Client of the capture settings commands the settings panels call directly: the system-audio
// capture methods and the recordings folder.
import { invoke } from '@/core/bridge';

export interface AudioBackend {
  id: string;
  name: string;
  description: string;
}

export const audioSettingsService = {
  getBackendInfo: () => invoke<AudioBackend[]>('get_audio_backend_info'),
  getCurrentBackend: () => invoke<string>('get_current_audio_backend'),
  setBackend: (backend: string) => invoke('set_audio_backend', { backend }),
  openRecordingsFolder: () => invoke('open_recordings_folder'),
};
