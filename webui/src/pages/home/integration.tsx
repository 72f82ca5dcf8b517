// The home page's two plug points for the live transcript:
//   1. the live transcript store (lines, title, speaker names) and the transcript view that draws it;
//   2. the post-processing that runs after a stop (waits for the last lines, saves, opens the meeting).
// Until the shared transcript store and post-processing providers are mounted by the root layout,
// the page keeps its own title and an empty line list here, and a stop simply returns the status to
// idle. Replace the bodies of the hooks below with the shared providers' accessors when they land.
import { useCallback, useMemo, useRef, useState } from 'react';
import { RecordingStatus, useRecordingState } from '@/contexts/RecordingStateContext';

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
  const [meetingTitle, setMeetingTitle] = useState('+ New Call');
  const [transcripts, setTranscripts] = useState<HomeTranscriptLine[]>([]);
  const clearTranscripts = useCallback(() => setTranscripts([]), []);
  const copyTranscript = useCallback(() => undefined, []);
  const renameSpeaker = useCallback(() => undefined, []);
  return useMemo(
    () => ({
      transcripts,
      meetingTitle,
      setMeetingTitle,
      clearTranscripts,
      copyTranscript,
      speakerNames: {},
      renameSpeaker,
    }),
    [transcripts, meetingTitle, clearTranscripts, copyTranscript, renameSpeaker],
  );
}

// ── Plug point 2: the post-processing after stop ─────────────────────────────────────────────────
export function useHomePostProcessing(): HomePostProcessing {
  const { setStatus } = useRecordingState();
  const stopping = useRef(false);
  const setIsStopping = useCallback(
    (flag: boolean) => {
      stopping.current = flag;
      if (flag) setStatus(RecordingStatus.STOPPING);
    },
    [setStatus],
  );
  const handleRecordingStop = useCallback(() => {
    stopping.current = false;
    setStatus(RecordingStatus.IDLE);
  }, [setStatus]);
  return useMemo(() => ({ handleRecordingStop, setIsStopping }), [handleRecordingStop, setIsStopping]);
}
