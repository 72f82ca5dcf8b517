// Client of the core's Deep transcript commands and progress event.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const DUVO_PLUS_ENGINE = 'voxtral-small-remote';
export const DEEP_PROGRESS_EVENT = 'deep-transcript-progress';

export interface DeepLine {
  transcript_id: string;
  deep_text: string;
}

export interface DeepTranscriptRun {
  meeting_id: string;
  engine: string;
  status: string;
  covered_seconds: number;
  total_seconds: number;
  error: string | null;
}

export interface DeepTranscriptState {
  run: DeepTranscriptRun | null;
  lines: DeepLine[];
  running: boolean;
}

export interface DeepTranscriptProgress {
  meeting_id: string;
  engine: string;
  status: string;
  covered_seconds: number;
  total_seconds: number;
  seconds_left: number | null;
  updated: DeepLine[];
  error: string | null;
}

export type DeepTier = 'deep' | 'plus';

export const deepTranscriptService = {
  get: (meetingId: string) => invoke<DeepTranscriptState>('get_deep_transcript', { meetingId }),
  start: (meetingId: string, tier: DeepTier, cloudConsent: boolean) =>
    invoke<void>('start_deep_transcript', { meetingId, tier, cloudConsent }),
  cancel: () => invoke<void>('cancel_deep_transcript'),
  clear: (meetingId: string) => invoke<void>('clear_deep_transcript', { meetingId }),
  plusReady: () => invoke<boolean>('deep_plus_ready'),
  onProgress: (h: (p: DeepTranscriptProgress) => void): Promise<UnlistenFn> =>
    listen<DeepTranscriptProgress>(DEEP_PROGRESS_EVENT, (e) => h(e.payload)),
};
