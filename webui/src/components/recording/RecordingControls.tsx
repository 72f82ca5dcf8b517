// The recording dock of the home page: capture mode, start, pause/resume, cancel and stop, the
// signal bars, the status texts and the explanation of a failed start.
import { Loader2, Mic, Pause, Play, Square, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { SelectedDevices } from '@/contexts/ConfigContext';
import { RecordingStatus, useRecordingState } from '@/contexts/RecordingStateContext';
import { usePlatform } from '@/hooks/usePlatform';
import Analytics from '@/lib/analytics';
import { liveSpeakerIdentificationNotice } from '@/lib/speakers';
import { focusIsLost, focusIsWithinOrLost, focusPageHeading, moveFocus } from '@/lib/focus';
import { cn } from '@/lib/utils';
import { subscribeWhileLive } from '@/lib/events';
import { appService } from '@/services/appService';
import { recordingService } from '@/services/recordingService';
import {
  RECORDING_STORAGE_PHASE,
  SPEAKER_IDENTIFICATION_PHASE,
  TRANSCRIPTION_ERROR_EVENT,
  transcriptService,
} from '@/services/transcriptService';
import { CaptureModeSelector } from './CaptureModeSelector';
import { RecordingErrorPanel } from './RecordingErrorPanel';
import { classifyStartError, type RecordingStartError } from './startError';

export const CANCELLING_TEXT = 'Cancellation requested; waiting for device setup to finish…';
export const LIVE_ERROR_SUFFIX = ' Audio recording continues. After stopping, use Enhance to transcribe the saved audio.';
const IDLE_BAR = '4px';

export interface RecordingControlsProps {
  isRecording: boolean;
  barHeights: [string, string, string];
  onRecordingStart: () => Promise<void>;
  onRecordingStop: (save?: boolean) => void;
  onStopInitiated: () => void;
  onAudioSettings: () => void;
  onPreferences: () => void;
  isParentProcessing: boolean;
  selectedDevices?: SelectedDevices | null;
  meetingName?: string;
}

// The save path the core writes the stopped recording under: the app data folder and a file name
// of the current UTC time.
export function stopSavePath(dataDir: string, now: Date = new Date()): string {
  return `${dataDir}/recording-${now.toISOString().replace(/[:.]/g, '-')}.wav`;
}

function SignalBars({ heights, paused }: { heights: [string, string, string]; paused: boolean }) {
  return (
    <div aria-hidden="true" data-testid="signal-bars" className={cn('flex h-8 items-end gap-1', paused && 'opacity-45')}>
      {heights.map((h, i) => (
        <span key={i} className="w-1.5 rounded-full bg-primary transition-[height]" style={{ height: h }} />
      ))}
    </div>
  );
}

function deviceLine(devices: SelectedDevices | null | undefined): string {
  if (!devices) return 'Audio sources follow your device settings';
  return `${devices.micDevice || 'Default microphone'} · ${devices.systemDevice || 'Default system audio'}`;
}

export function RecordingControls({
  isRecording,
  barHeights,
  onRecordingStart,
  onRecordingStop,
  onStopInitiated,
  onAudioSettings,
  onPreferences,
  isParentProcessing,
  selectedDevices,
}: RecordingControlsProps) {
  const { isPaused, isStartingRecording, status, statusMessage, setStatus } = useRecordingState();
  const platform = usePlatform();
  const [starting, setStarting] = useState(false);
  const [processing, setProcessing] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [pausing, setPausing] = useState(false);
  const [resuming, setResuming] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [liveError, setLiveError] = useState('');
  const [speakerNotice, setSpeakerNotice] = useState('');
  const [startError, setStartError] = useState<RecordingStartError | null>(null);
  const stopRunning = useRef(false);
  const startingRef = useRef(false);
  const pauseInFlight = useRef(false);
  const resumeInFlight = useRef(false);
  const dockRef = useRef<HTMLDivElement>(null);
  const pauseRef = useRef<HTMLButtonElement>(null);
  // Set when Start, Pause or Resume is pressed in the dock: once the dock has redrawn, the focus
  // goes to the control needed next (Pause after a start or a resume, Resume after a pause) instead
  // of falling to the page while the pressed button is busy or gone.
  const focusPauseNext = useRef(false);

  useEffect(() => {
    recordingService.isRecording().catch((error: unknown) => {
      console.error('Failed to check recording state:', error);
      window.alert('Failed to initialize recording. Please check the console for details.');
    });
  }, []);

  useEffect(
    () =>
      subscribeWhileLive(TRANSCRIPTION_ERROR_EVENT, transcriptService.onTranscriptionError, (payload) => {
        // A lost speaker identification is no recognition failure: one quiet line here says it (a
        // later loss replaces it). A full disk neither; the home page shows its message.
        if (payload?.phase === SPEAKER_IDENTIFICATION_PHASE) {
          setSpeakerNotice(liveSpeakerIdentificationNotice(payload));
          return;
        }
        if (payload?.phase === RECORDING_STORAGE_PHASE) return;
        void Analytics.trackTranscriptionError(payload?.userMessage || payload?.error || '');
        if (payload?.phase !== 'active') return;
        setLiveError(payload.userMessage || payload.error || '');
        setProcessing(false);
      }),
    [],
  );

  useEffect(() => {
    if (!isRecording) {
      setLiveError('');
      setSpeakerNotice('');
    }
  }, [isRecording]);

  const preparing = starting || isStartingRecording;

  useEffect(() => {
    const target = pauseRef.current;
    if (!isRecording || !target || target.disabled) return;
    if ((focusPauseNext.current || focusIsLost()) && moveFocus(target)) focusPauseNext.current = false;
  }, [isRecording, isPaused, pausing, resuming, stopping, processing]);

  const handleStart = useCallback(async () => {
    if (startingRef.current || isStartingRecording) return;
    startingRef.current = true;
    focusPauseNext.current = focusIsWithinOrLost(dockRef.current);
    setStarting(true);
    setStartError(null);
    void Analytics.trackButtonClick('start_recording', 'recording_controls');
    try {
      await onRecordingStart();
    } catch (error) {
      focusPauseNext.current = false;
      setStartError(classifyStartError(error instanceof Error ? error.message : String(error)));
    } finally {
      startingRef.current = false;
      setStarting(false);
    }
  }, [isStartingRecording, onRecordingStart]);

  const handleStopRecording = useCallback(async () => {
    if (!isRecording || starting || stopping || isStartingRecording || stopRunning.current) {
      console.log('Early return from handleStopRecording due to state check');
      return;
    }
    stopRunning.current = true;
    focusPauseNext.current = false;
    // The dock's buttons go while the session is saved: the focus waits on the page's heading until
    // the saved meeting's page takes it, never on the page itself.
    if (focusIsWithinOrLost(dockRef.current)) focusPageHeading();
    void Analytics.trackButtonClick('stop_recording', 'recording_controls');
    onStopInitiated();
    setStopping(true);
    try {
      setProcessing(true);
      let stopped = false;
      try {
        const savePath = stopSavePath(await appService.getAppDataDir());
        await recordingService.stopRecording(savePath);
        stopped = true;
      } catch (error) {
        console.error('Failed to stop recording:', error);
      }
      setProcessing(false);
      if (stopped) {
        void Analytics.trackTranscriptionSuccess();
        onRecordingStop(true);
      } else {
        onRecordingStop(false);
      }
    } finally {
      setStopping(false);
      stopRunning.current = false;
    }
  }, [isRecording, starting, stopping, isStartingRecording, onStopInitiated, onRecordingStop]);

  const handlePauseResume = useCallback(async () => {
    const resume = isPaused;
    const inFlight = resume ? resumeInFlight : pauseInFlight;
    if (inFlight.current) return;
    inFlight.current = true;
    focusPauseNext.current = focusIsWithinOrLost(dockRef.current);
    const setBusy = resume ? setResuming : setPausing;
    const verb = resume ? 'resume' : 'pause';
    setBusy(true);
    void Analytics.trackButtonClick(`${verb}_recording`, 'recording_controls');
    try {
      await (resume ? recordingService.resumeRecording() : recordingService.pauseRecording());
    } catch (error) {
      console.error(`Failed to ${verb} recording:`, error);
      window.alert(`Failed to ${verb} recording. Please check the console for details.`);
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }, [isPaused]);

  const handleCancel = useCallback(async () => {
    if (cancelling) return;
    setCancelling(true);
    setStatus(RecordingStatus.CANCELLING, CANCELLING_TEXT);
    try {
      await recordingService.cancelRecordingStart();
    } catch (error) {
      setStatus(RecordingStatus.ERROR, error instanceof Error ? error.message : String(error));
    } finally {
      setCancelling(false);
    }
  }, [cancelling, setStatus]);

  let headline: string;
  if (isRecording) {
    if (liveError) headline = 'Recording audio · live transcription unavailable';
    else if (stopping) headline = 'Closing the session';
    else if (isPaused) headline = 'Recording paused';
    else headline = 'Recording in progress';
  } else if (status === RecordingStatus.CANCELLING) headline = 'Cancelling setup';
  else if (preparing) headline = 'Preparing the studio';
  else if (status === RecordingStatus.ERROR) headline = 'Recording could not start';
  else headline = 'Ready to record';

  let subline: string;
  if (isRecording) subline = isPaused ? 'Resume when you are ready.' : 'Audio is being captured locally.';
  else if (preparing && status === RecordingStatus.ERROR) subline = 'Preparing speech recognition and audio capture…';
  else subline = statusMessage || deviceLine(selectedDevices);

  const bars: [string, string, string] = isRecording && !isPaused ? barHeights : [IDLE_BAR, IDLE_BAR, IDLE_BAR];
  const busy = processing || stopping || pausing || resuming || isStartingRecording;
  const panelDisabled = isRecording || starting || preparing || processing;

  const statusTexts = (
    <div className="flex min-w-0 flex-col">
      <p className="font-semibold">{headline}</p>
      {isRecording && liveError && (
        <p role="alert" className="text-sm text-destructive">
          {liveError + LIVE_ERROR_SUFFIX}
        </p>
      )}
      <p className="truncate text-sm text-muted-foreground">{subline}</p>
      {isRecording && speakerNotice && (
        <p role="status" data-slot="speaker-notice" className="text-xs text-amber-700 dark:text-amber-300">
          {speakerNotice}
        </p>
      )}
    </div>
  );

  let layout;
  if (processing && !isParentProcessing) {
    layout = (
      <div className="flex items-center gap-3" role="status">
        <Loader2 className="size-5 animate-spin" aria-hidden="true" />
        <div className="flex flex-col">
          <p className="font-semibold">Processing recording</p>
          <p className="text-sm text-muted-foreground">Keeping the transcript and audio aligned.</p>
        </div>
      </div>
    );
  } else if (!isRecording) {
    layout = (
      <div className="flex flex-wrap items-center gap-4">
        <div className="flex items-center gap-2">
          <span className="qv-label text-xs uppercase tracking-wide text-muted-foreground">Capture mode</span>
          <CaptureModeSelector disabled={isRecording || starting || preparing} />
        </div>
        <span className="h-8 w-px bg-border" aria-hidden="true" />
        <button
          type="button"
          aria-label={preparing ? 'Preparing recording' : 'Start recording'}
          title="Start recording"
          disabled={preparing || processing}
          onClick={() => void handleStart()}
          className="flex size-12 items-center justify-center rounded-full bg-red-600 text-white disabled:opacity-60"
        >
          {preparing ? <Loader2 className="size-5 animate-spin" aria-hidden="true" /> : <Mic className="size-5" aria-hidden="true" />}
        </button>
        <SignalBars heights={bars} paused={false} />
        {statusTexts}
        {isStartingRecording && (
          <button
            type="button"
            aria-label="Cancel recording start"
            title="Cancel recording start"
            disabled={status === RecordingStatus.CANCELLING || cancelling}
            onClick={() => void handleCancel()}
            className="flex size-9 items-center justify-center rounded-full border disabled:opacity-50"
          >
            <X className="size-4" aria-hidden="true" />
          </button>
        )}
      </div>
    );
  } else {
    const pauseLabel = isPaused ? 'Resume recording' : 'Pause recording';
    layout = (
      <div className="flex flex-wrap items-center gap-4">
        <button
          ref={pauseRef}
          type="button"
          aria-label={pauseLabel}
          title={pauseLabel}
          disabled={pausing || resuming || stopping}
          onClick={() => void handlePauseResume()}
          className="flex size-10 items-center justify-center rounded-full border disabled:opacity-50"
        >
          {isPaused ? <Play className="size-4" aria-hidden="true" /> : <Pause className="size-4" aria-hidden="true" />}
        </button>
        <button
          type="button"
          aria-label={stopping ? 'Stopping recording' : 'Stop and save recording'}
          title="Stop and save recording"
          // The core reports the recording a moment before its start command returns; a stop
          // pressed in between would be refused, so it is offered once the start has returned.
          disabled={stopping || pausing || resuming || isStartingRecording || starting}
          onClick={() => void handleStopRecording()}
          className="flex size-12 items-center justify-center rounded-full bg-red-600 text-white disabled:opacity-60"
        >
          {stopping ? <Loader2 className="size-5 animate-spin" aria-hidden="true" /> : <Square className="size-5" aria-hidden="true" />}
        </button>
        <SignalBars heights={bars} paused={isPaused} />
        {statusTexts}
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-2">
      <div ref={dockRef} role="group" aria-label="Recording dock" aria-busy={busy} className="rounded-2xl border bg-card px-5 py-3 shadow-lg">
        {layout}
      </div>
      {startError && (
        <RecordingErrorPanel
          error={startError}
          disabled={panelDisabled}
          isMac={platform === 'macos'}
          onClose={() => setStartError(null)}
          onRetry={() => void handleStart()}
          onAudioSettings={onAudioSettings}
          onPreferences={onPreferences}
        />
      )}
    </div>
  );
}
