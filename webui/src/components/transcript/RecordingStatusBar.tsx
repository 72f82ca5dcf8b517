// The bar above a live transcript: recording or paused, the elapsed time and a backlog badge.
import { useEffect, useState } from 'react';
import { elapsedLabel } from '@/components/transcript/transcriptFormat';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { transcriptService } from '@/services/transcriptService';
import { cn } from '@/lib/utils';

export const BACKLOG_BADGE_MIN = 2;

export function RecordingStatusBar({ isPaused }: { isPaused: boolean }) {
  const { activeDuration, isRecording } = useRecordingState();
  const [elapsed, setElapsed] = useState(0);
  const [backlog, setBacklog] = useState(0);

  useEffect(() => {
    if (activeDuration !== null && activeDuration !== undefined) setElapsed(activeDuration);
  }, [activeDuration]);

  useEffect(() => {
    if (!isRecording) setBacklog(0);
  }, [isRecording]);

  useEffect(() => {
    let gone = false;
    let off: (() => void) | null = null;
    transcriptService
      .onTranscriptionProgress((p) => {
        if (!gone && p) setBacklog(Math.max(0, (p.chunks_queued ?? 0) - (p.chunks_completed ?? 0)));
      })
      .then((unlisten) => (gone ? unlisten() : (off = unlisten)))
      .catch((e: unknown) => console.warn('[RecordingStatusBar] No transcription progress:', e));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  return (
    <div className="qv-recording-status sticky top-0 z-10 flex items-center gap-2 border-b bg-background px-3 py-1 text-xs">
      <span
        aria-hidden="true"
        className={cn('inline-block size-2 rounded-full', isPaused ? 'bg-orange-500' : 'animate-pulse bg-red-500')}
        data-paused={isPaused}
      />
      <span role="timer" aria-label="Recording time">
        {isPaused ? 'Paused' : 'Recording'} / {elapsedLabel(elapsed)}
      </span>
      {!isPaused && backlog >= BACKLOG_BADGE_MIN && (
        <span className="rounded bg-muted px-1" title="Transcription is behind the audio; nothing is dropped.">
          catching up / {backlog}
        </span>
      )}
    </div>
  );
}
