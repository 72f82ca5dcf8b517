// The home page's two plug points for the live transcript: the shared live transcript store and the
// shared post-processing that runs after a stop (waits for the last lines, saves, opens the meeting),
// both mounted once by the root layout.
import { useRecordingPostProcessing } from '@/contexts/RecordingPostProcessingContext';
import { useTranscripts } from '@/contexts/TranscriptContext';

export interface HomeTranscriptLine {
  id: string;
  text: string;
  source?: string;
  timestamp: string;
  sequence_id?: number;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
}

export interface HomeTranscripts {
  transcripts: HomeTranscriptLine[];
  meetingTitle: string;
  setMeetingTitle: (title: string) => void;
  clearTranscripts: () => void;
  copyTranscript: () => void | Promise<void>;
  speakerNames: Record<string, string>;
  renameSpeaker: (key: string, name: string) => void | Promise<void>;
}

export interface HomePostProcessing {
  handleRecordingStop: (save?: boolean) => void | Promise<void>;
  setIsStopping: (flag: boolean) => void;
}

// ── Plug point 1: the live transcript store ──────────────────────────────────────────────────────
export function useHomeTranscripts(): HomeTranscripts {
  return useTranscripts();
}

// ── Plug point 2: the post-processing after stop ─────────────────────────────────────────────────
export function useHomePostProcessing(): HomePostProcessing {
  return useRecordingPostProcessing();
}
