// The one client of the core's recording commands: start, stop, pause, the capture devices, the
// audio checkpoints a crashed recording leaves, and the recording events. It remembers starts that
// are still waiting for the core so a cancel can mark them, and warns a caller once when a start
// takes unusually long.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';
import { getListenAudioSource, isListenMode } from '@/lib/captureSettings';

export type { UnlistenFn } from '@/core/bridge';

export const RECORDING_START_CANCELLED = 'Recording start cancelled';
export const SLOW_START_MS = 120000;

export interface RecordingStateRecord {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  recording_session_id?: string | null;
  active_transcription?: unknown;
}

export interface RecordingStartedPayload {
  recording_session_id?: string | null;
}
export interface RecordingStoppedPayload {
  recording_session_id?: string;
  [key: string]: unknown;
}
export interface MicDevicePayload {
  device_name: string;
}
export interface MicSwapFailedPayload {
  device_name: string;
  error: string;
}

export const AUDIO_LEVELS_EVENT = 'audio-levels';

export interface AudioLevelData {
  device_name?: string;
  rms_level?: number;
  peak_level?: number;
  is_active?: boolean;
}

export interface AudioLevelUpdate {
  timestamp?: number;
  levels?: AudioLevelData[];
}

export interface AudioDevice {
  name: string;
  device_type: string;
}

// What a recording's folder holds: audio still to join ("checkpoints"), a final audio.mp4 alone
// ("final") or none; the library's meeting of this folder, if one was saved; the lines of its
// transcripts.json, and what to tell the user when that file is damaged (where its copy is).
export interface MeetingFolderContents {
  audio: 'checkpoints' | 'final' | 'none';
  meeting_id: string | null;
  segments: FolderTranscriptSegment[];
  transcript_problem?: string | null;
}

export interface FolderTranscriptSegment {
  id?: string;
  text: string;
  display_time?: string;
  sequence_id?: number;
  source?: string;
  confidence?: number | null;
  audio_start_time?: number | null;
  audio_end_time?: number | null;
  duration?: number | null;
}

export interface AudioRecoveryStatus {
  status: 'success' | 'failed' | 'not_recorded' | 'none';
  chunk_count: number;
  estimated_duration_seconds: number;
  audio_file_path: string | null;
  message: string;
}

interface StartToken {
  cancelled: boolean;
}

const pending = new Set<StartToken>();

function subscribe<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (e) => handler(e.payload));
}

export const recordingService = {
  // Visible to tests: the number of starts still waiting for the core.
  get pendingStarts(): number {
    return pending.size;
  },

  async startRecordingWithDevices(
    micDeviceName: string | null,
    systemDeviceName: string | null,
    meetingName: string | null,
    listenMode: boolean = isListenMode(),
    onSlowStart?: () => void,
    slowStartMs: number = SLOW_START_MS,
  ): Promise<void> {
    const token: StartToken = { cancelled: false };
    pending.add(token);
    const timer = setTimeout(() => onSlowStart?.(), slowStartMs);
    try {
      let failure: unknown = null;
      let failed = false;
      try {
        await invoke('start_recording_with_devices_and_meeting', {
          micDeviceName,
          systemDeviceName,
          meetingName,
          listenMode,
          listenAudioSource: listenMode ? getListenAudioSource() : null,
        });
      } catch (error) {
        failed = true;
        failure = error;
      }
      clearTimeout(timer);
      // A start the user cancelled fails the same way whatever the core answered.
      if (token.cancelled) throw new Error(RECORDING_START_CANCELLED);
      if (failed) throw failure;
    } finally {
      clearTimeout(timer);
      pending.delete(token);
    }
  },

  async cancelRecordingStart(): Promise<unknown> {
    for (const token of pending) token.cancelled = true;
    return invoke('cancel_recording_start');
  },

  stopRecording(savePath: string): Promise<unknown> {
    return invoke('stop_recording', { args: { save_path: savePath } });
  },

  pauseRecording: () => invoke('pause_recording'),
  resumeRecording: () => invoke('resume_recording'),

  isRecording(): Promise<boolean> {
    return invoke<boolean>('is_recording');
  },

  getRecordingState(): Promise<RecordingStateRecord> {
    return invoke<RecordingStateRecord>('get_recording_state');
  },

  getRecordingMeetingName(): Promise<string | null> {
    return invoke<string | null>('get_recording_meeting_name');
  },

  getAudioDevices: () => invoke<AudioDevice[]>('get_audio_devices'),

  hasAudioCheckpoints: (meetingFolder: string) => invoke<boolean>('has_audio_checkpoints', { meetingFolder }),
  recoverAudioFromCheckpoints: (meetingFolder: string, sampleRate: number) =>
    invoke<AudioRecoveryStatus>('recover_audio_from_checkpoints', { meetingFolder, sampleRate }),
  cleanupCheckpoints: (meetingFolder: string) => invoke('cleanup_checkpoints', { meetingFolder }),
  inspectMeetingFolder: (meetingFolder: string) =>
    invoke<MeetingFolderContents>('inspect_meeting_folder', { meetingFolder }),

  onRecordingStarted: (h: (p: RecordingStartedPayload) => void) => subscribe('recording-started', h),
  onRecordingStarting: (h: (p: unknown) => void) => subscribe('recording-starting', h),
  onRecordingStopped: (h: (p: RecordingStoppedPayload) => void) => subscribe('recording-stopped', h),
  // The tray's stop (or toggle) item has stopped the recording; the payload is `true`.
  onRecordingStopComplete: (h: (p: unknown) => void) => subscribe('recording-stop-complete', h),
  onRecordingPaused: (h: (p: unknown) => void) => subscribe('recording-paused', h),
  onRecordingResumed: (h: (p: unknown) => void) => subscribe('recording-resumed', h),
  onMicDeviceSwitched: (h: (p: MicDevicePayload) => void) => subscribe('mic-device-switched', h),
  onMicSwapFailed: (h: (p: MicSwapFailedPayload) => void) => subscribe('mic-swap-failed', h),
  onMicRecoveryExhausted: (h: (p: MicDevicePayload) => void) => subscribe('mic-recovery-exhausted', h),
  onMicUnavailable: (h: () => void) => subscribe('mic-unavailable', () => h()),
  onAudioLevels: (h: (p: AudioLevelUpdate) => void) => subscribe(AUDIO_LEVELS_EVENT, h),
};
