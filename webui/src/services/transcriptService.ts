// Client of the core's live-transcript commands and events.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

// One transcribed speech segment as the core publishes it.
export interface TranscriptUpdate {
  recording_session_id: string;
  text: string;
  timestamp: string;
  source: string;
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
}

// A later correction of the speaker label of a line already published.
export interface TranscriptSourceUpdate {
  recording_session_id: string;
  sequence_id: number;
  source: string;
}

export interface TranslationForSave {
  text: string;
  targetLang: string | null;
  numberWarning: boolean;
}

// One line of the live transcript; the keys are also what the save command receives.
export interface TranscriptLine {
  id: string;
  text: string;
  source?: string;
  timestamp: string;
  sequence_id?: number;
  chunk_start_time?: number;
  is_partial?: boolean;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  translation?: TranslationForSave;
  speaker?: string;
}

// A segment of the running recording as the core keeps it.
export interface TranscriptHistorySegment {
  id: string;
  text: string;
  source?: string;
  display_time: string;
  sequence_id: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  confidence: number;
}

export interface TranscriptionStatus {
  chunks_in_queue: number;
  is_processing: boolean;
  last_activity_ms: number;
}

export interface TranscriptionProgress {
  worker_id: number;
  chunks_completed: number;
  chunks_queued: number;
  progress_percentage: number;
  message: string;
}

export const TRANSCRIPTION_ERROR_EVENT = 'transcription-error';
export const SPEAKER_IDENTIFICATION_PHASE = 'speaker-identification';
export const RECORDING_STORAGE_PHASE = 'recording-storage';

// A recognition failure; `phase` "active" means it happened while recording, after the start.
// Phase "speaker-identification": live speaker identification stopped or was restarted during the
// recording; recognition itself goes on. Phase "recording-storage": the recording's audio could not
// be written (a full disk, or checkpoints that keep failing); capture goes on and the audio is kept
// until it can be saved.
export interface TranscriptionErrorPayload {
  userMessage?: string;
  error?: string;
  actionable?: boolean;
  phase?: string;
  // Phase "speaker-identification": a fresh helper took over (else labels stay unknown).
  restarted?: boolean;
}

export const transcriptService = {
  getTranscriptHistory(): Promise<TranscriptHistorySegment[]> {
    return invoke<TranscriptHistorySegment[]>('get_transcript_history');
  },

  getTranscriptionStatus(): Promise<TranscriptionStatus> {
    return invoke<TranscriptionStatus>('get_transcription_status');
  },

  // The meeting folder of the recording in progress, or null.
  getMeetingFolderPath(): Promise<string | null> {
    return invoke<string | null>('get_meeting_folder_path');
  },

  onTranscriptUpdate(handler: (payload: TranscriptUpdate) => void): Promise<UnlistenFn> {
    return listen<TranscriptUpdate>('transcript-update', (e) => handler(e.payload));
  },

  onTranscriptionProgress(handler: (payload: TranscriptionProgress) => void): Promise<UnlistenFn> {
    return listen<TranscriptionProgress>('transcription-progress', (e) => handler(e.payload));
  },

  onTranscriptionError(handler: (payload: TranscriptionErrorPayload) => void): Promise<UnlistenFn> {
    return listen<TranscriptionErrorPayload>(TRANSCRIPTION_ERROR_EVENT, (e) => handler(e.payload));
  },

  onTranscriptSourceUpdate(handler: (payload: TranscriptSourceUpdate) => void): Promise<UnlistenFn> {
    return listen<TranscriptSourceUpdate>('transcript-source-update', (e) => handler(e.payload));
  },
};
