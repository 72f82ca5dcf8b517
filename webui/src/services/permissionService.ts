// Client of the core's audio permission requests (each answers whether access now works).
import { invoke } from '@/core/bridge';

export const permissionService = {
  triggerMicrophone: () => invoke<boolean>('trigger_microphone_permission'),
  triggerSystemAudio: () => invoke<boolean>('trigger_system_audio_permission_command'),
};
