// The three ways a recording starts from the home page: the dock's button, the session flag left
// by the tray or the sidebar before loading the page, and the sidebar's start event. Each runs the
// readiness check first and goes through the one recording service.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import type { SelectedDevices, TranscriptModelConfig } from '@/contexts/ConfigContext';
import { RecordingStatus } from '@/contexts/RecordingStateContext';
import { START_RECORDING_FROM_SIDEBAR } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { isListenMode } from '@/lib/captureSettings';
import { RECORDING_START_CANCELLED, recordingService, SLOW_START_MS } from '@/services/recordingService';
import { showRecordingReminder } from './recordingReminder';
import { checkTranscriptionReady, errorText, newMeetingName, type StartLocation } from './readiness';

export const AUTO_START_KEY = 'autoStartRecording';
export const RUNTIME_INIT_FAILED = 'TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED';
export const RUNTIME_INIT_FAILED_TEXT =
  'Speech recognition could not initialize. Restart Quorvantelix. If the problem continues, repair or reinstall the app.';
export const INITIALIZING_TEXT = 'Initializing recording...';
export const SLOW_START_TEXT = 'Recording setup is taking longer than expected. It is still in progress.';

export interface RecordingStartDeps {
  pageRecording: boolean;
  setPageRecording: (flag: boolean) => void;
  setStatus: (status: RecordingStatus, message?: string) => void;
  selectedDevices: SelectedDevices;
  transcriptModelConfig: TranscriptModelConfig;
  setMeetingTitle: (title: string) => void;
  setIsMeetingActive: (flag: boolean) => void;
  openModelSelector: (message: string) => void;
  slowStartMs?: number;
}

export interface RecordingStart {
  handleRecordingStart: () => Promise<void>;
  isAutoStarting: boolean;
}

type StartFailure = 'cancelled' | 'running' | 'runtime' | 'other';

function startFailureOf(text: string): StartFailure {
  if (text.includes(RECORDING_START_CANCELLED)) return 'cancelled';
  if (text.includes('already in progress')) return 'running';
  return text === RUNTIME_INIT_FAILED ? 'runtime' : 'other';
}

// The status a failed start leaves behind; a start that was already running keeps "recording".
function statusAfterFailure(
  failure: StartFailure,
  text: string,
  setStatus: RecordingStartDeps['setStatus'],
): void {
  if (failure === 'cancelled') setStatus(RecordingStatus.IDLE);
  else if (failure === 'running') setStatus(RecordingStatus.RECORDING);
  else setStatus(RecordingStatus.ERROR, failure === 'runtime' ? RUNTIME_INIT_FAILED_TEXT : text);
}

function takeAutoStartFlag(): boolean {
  try {
    if (window.sessionStorage.getItem(AUTO_START_KEY) !== 'true') return false;
    window.sessionStorage.removeItem(AUTO_START_KEY);
    return true;
  } catch {
    return false;
  }
}

function hasAutoStartFlag(): boolean {
  try {
    return window.sessionStorage.getItem(AUTO_START_KEY) === 'true';
  } catch {
    return false;
  }
}

export function useRecordingStart(deps: RecordingStartDeps): RecordingStart {
  const [isAutoStarting, setIsAutoStarting] = useState(false);
  const buttonRunning = useRef(false);
  const autoRunning = useRef(false);
  const latest = useRef(deps);
  latest.current = deps;

  const startThroughService = useCallback((meetingName: string) => {
    const { selectedDevices, slowStartMs } = latest.current;
    return recordingService.startRecordingWithDevices(
      selectedDevices.micDevice || null,
      selectedDevices.systemDevice || null,
      meetingName,
      isListenMode(),
      () => toast.info(SLOW_START_TEXT),
      slowStartMs ?? SLOW_START_MS,
    );
  }, []);

  const onStarted = useCallback((location: StartLocation) => {
    const d = latest.current;
    d.setPageRecording(true);
    d.setIsMeetingActive(true);
    void Analytics.trackButtonClick('start_recording', location);
    void showRecordingReminder();
  }, []);

  const handleRecordingStart = useCallback(async () => {
    if (buttonRunning.current) {
      console.log('handleRecordingStart ignored - start already in progress');
      return;
    }
    buttonRunning.current = true;
    try {
      const d = latest.current;
      if (!(await checkTranscriptionReady('home_page', d.openModelSelector))) {
        d.setStatus(RecordingStatus.IDLE);
        return;
      }
      const name = newMeetingName();
      d.setMeetingTitle(name);
      d.setStatus(RecordingStatus.STARTING, INITIALIZING_TEXT);
      try {
        await startThroughService(name);
      } catch (error) {
        const text = errorText(error);
        const failure = startFailureOf(text);
        const now = latest.current;
        statusAfterFailure(failure, text, now.setStatus);
        if (failure === 'cancelled') return;
        void Analytics.trackButtonClick('start_recording_error', 'home_page');
        if (failure === 'running') return;
        now.setPageRecording(false);
        // The dock explains every other failure in its error panel.
        if (failure === 'other') throw error;
        return;
      }
      onStarted('home_page');
    } finally {
      buttonRunning.current = false;
    }
  }, [onStarted, startThroughService]);

  // The session-flag and sidebar-event paths. The page recording flag is left alone on failure.
  const autoStart = useCallback(
    async (location: 'sidebar_auto' | 'sidebar_direct') => {
      autoRunning.current = true;
      setIsAutoStarting(true);
      try {
        const d = latest.current;
        if (!(await checkTranscriptionReady(location, d.openModelSelector))) {
          d.setStatus(RecordingStatus.IDLE);
          return;
        }
        const name = newMeetingName();
        d.setStatus(RecordingStatus.STARTING, INITIALIZING_TEXT);
        try {
          await startThroughService(name);
        } catch (error) {
          const text = errorText(error);
          const failure = startFailureOf(text);
          statusAfterFailure(failure, text, latest.current.setStatus);
          if (failure === 'cancelled') return;
          void Analytics.trackButtonClick('start_recording_error', location);
          if (failure === 'other') window.alert('Failed to start recording.\n\n' + text);
          return;
        }
        latest.current.setMeetingTitle(name);
        onStarted(location);
      } finally {
        autoRunning.current = false;
        setIsAutoStarting(false);
      }
    },
    [onStarted, startThroughService],
  );

  const { pageRecording, selectedDevices, transcriptModelConfig } = deps;
  useEffect(() => {
    if (pageRecording || autoRunning.current || !hasAutoStartFlag()) return;
    if (!takeAutoStartFlag()) return;
    void autoStart('sidebar_auto');
  }, [pageRecording, isAutoStarting, selectedDevices, transcriptModelConfig, autoStart]);

  useEffect(() => {
    const onEvent = () => {
      if (latest.current.pageRecording || autoRunning.current) {
        console.log('Recording already in progress, ignoring direct start event');
        return;
      }
      void autoStart('sidebar_direct');
    };
    window.addEventListener(START_RECORDING_FROM_SIDEBAR, onEvent);
    return () => window.removeEventListener(START_RECORDING_FROM_SIDEBAR, onEvent);
  }, [autoStart]);

  return { handleRecordingStart, isAutoStarting };
}
