// The page's one picture of the recording. The core owns the truth: its events and the polled state
// move the flags; pages only set the client-side status through `setStatus`.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { recordingService, type RecordingStateRecord, type UnlistenFn } from '@/services/recordingService';

export enum RecordingStatus {
  IDLE = 'idle',
  STARTING = 'starting',
  CANCELLING = 'cancelling',
  RECORDING = 'recording',
  STOPPING = 'stopping',
  PROCESSING_TRANSCRIPTS = 'processing',
  SAVING = 'saving',
  COMPLETED = 'completed',
  ERROR = 'error',
}

export interface RecordingState {
  isRecording: boolean;
  isPaused: boolean;
  isActive: boolean;
  recordingDuration: number | null;
  activeDuration: number | null;
  status: RecordingStatus;
  statusMessage?: string;
}

export interface RecordingStateContextValue extends RecordingState {
  setStatus: (status: RecordingStatus, message?: string) => void;
  isStopping: boolean;
  isProcessing: boolean;
  isSaving: boolean;
  isStartingRecording: boolean;
}

export const STATE_POLL_MS = 500;

const INITIAL: RecordingState = {
  isRecording: false,
  isPaused: false,
  isActive: false,
  recordingDuration: null,
  activeDuration: null,
  status: RecordingStatus.IDLE,
};

const RecordingStateContext = createContext<RecordingStateContextValue | null>(null);

// "not learned" differs from "none": a stop carrying a session id is only checked once an id (or
// its absence) was learned from the core.
const NOT_LEARNED = Symbol('not learned');
type KnownSession = typeof NOT_LEARNED | string | null;

// Registers listeners one after the other; once `isCancelled` turns true, a listener obtained after
// that point is released at once and the rest are not registered.
async function registerInOrder(
  registrations: (() => Promise<UnlistenFn>)[],
  isCancelled: () => boolean,
  keep: (off: UnlistenFn) => void,
): Promise<void> {
  for (const register of registrations) {
    if (isCancelled()) return;
    const off = await register();
    if (isCancelled()) {
      off();
      return;
    }
    keep(off);
  }
}

export function RecordingStateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<RecordingState>(INITIAL);
  const knownSession = useRef<KnownSession>(NOT_LEARNED);
  const epoch = useRef(0);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const recordingMirror = useRef(false);
  const statusRef = useRef<RecordingStatus>(RecordingStatus.IDLE);

  useEffect(() => {
    recordingMirror.current = state.isRecording;
    statusRef.current = state.status;
  }, [state.isRecording, state.status]);

  const setStatus = useCallback((status: RecordingStatus, message?: string) => {
    console.log(`[RecordingState] Status: ${statusRef.current} → ${status}`);
    statusRef.current = status;
    setState((s) => ({ ...s, status, statusMessage: message }));
  }, []);

  useEffect(() => {
    let unmounted = false;
    const offs: UnlistenFn[] = [];

    const syncWithBackend = async () => {
      const noted = epoch.current;
      let record: RecordingStateRecord;
      try {
        record = await recordingService.getRecordingState();
      } catch (error) {
        console.error('[RecordingStateContext] Failed to sync with backend:', error);
        return;
      }
      if (epoch.current !== noted || unmounted) return;
      if (record.recording_session_id || knownSession.current === NOT_LEARNED) {
        knownSession.current = record.recording_session_id ?? null;
      }
      recordingMirror.current = !!record.is_recording;
      setState((s) => ({
        ...s,
        isRecording: !!record.is_recording,
        isPaused: !!record.is_paused,
        isActive: !!record.is_active,
        recordingDuration: record.recording_duration ?? null,
        activeDuration: record.active_duration ?? null,
      }));
    };

    const stopPolling = () => {
      if (pollTimer.current !== null) clearInterval(pollTimer.current);
      pollTimer.current = null;
    };
    const startPolling = () => {
      stopPolling();
      pollTimer.current = setInterval(() => void syncWithBackend(), STATE_POLL_MS);
    };

    const recordingListeners = [
      () =>
        recordingService.onRecordingStarted((payload) => {
          if (unmounted) return;
          knownSession.current = payload?.recording_session_id ?? null;
          epoch.current += 1;
          recordingMirror.current = true;
          statusRef.current = RecordingStatus.RECORDING;
          setState((s) => ({ ...s, isRecording: true, isPaused: false, isActive: true, status: RecordingStatus.RECORDING }));
          startPolling();
        }),
      () =>
        recordingService.onRecordingStarting(() => {
          if (unmounted) return;
          const current = statusRef.current;
          if (current === RecordingStatus.RECORDING || current === RecordingStatus.CANCELLING) return;
          statusRef.current = RecordingStatus.STARTING;
          setState((s) => ({ ...s, status: RecordingStatus.STARTING, statusMessage: 'Starting recording...' }));
        }),
      () =>
        recordingService.onRecordingStopped((payload) => {
          if (unmounted) return;
          const sessionId = payload?.recording_session_id;
          if (sessionId && knownSession.current !== NOT_LEARNED && sessionId !== knownSession.current) return;
          knownSession.current = null;
          epoch.current += 1;
          recordingMirror.current = false;
          const current = statusRef.current;
          const keeps =
            current === RecordingStatus.STOPPING ||
            current === RecordingStatus.PROCESSING_TRANSCRIPTS ||
            current === RecordingStatus.SAVING;
          if (!keeps) statusRef.current = RecordingStatus.STOPPING;
          setState((s) => ({
            ...s,
            ...(keeps ? {} : { status: RecordingStatus.STOPPING, statusMessage: 'Stopping recording...' }),
            isRecording: false,
            isPaused: false,
            isActive: false,
            recordingDuration: null,
            activeDuration: null,
          }));
          stopPolling();
        }),
      () =>
        recordingService.onRecordingPaused(() => {
          if (!unmounted) setState((s) => ({ ...s, isPaused: true, isActive: false }));
        }),
      () =>
        recordingService.onRecordingResumed(() => {
          if (!unmounted) setState((s) => ({ ...s, isPaused: false, isActive: true }));
        }),
    ];

    const micListeners = [
      () =>
        recordingService.onMicDeviceSwitched((p) => {
          if (unmounted) return;
          console.log('[RecordingStateContext] Microphone switched:', p?.device_name);
          toast.info(`Microphone switched to ${p?.device_name} for this meeting.`, { duration: 6000 });
        }),
      () =>
        recordingService.onMicSwapFailed((p) => {
          if (unmounted || !recordingMirror.current) return;
          console.error('[RecordingStateContext] Microphone fallback failed:', p?.device_name, p?.error);
          toast.error(`Microphone fallback failed for ${p?.device_name}: ${p?.error}`, { duration: 8000 });
        }),
      () =>
        recordingService.onMicUnavailable(() => {
          if (unmounted) return;
          console.warn('[RecordingStateContext] No microphone available');
          toast.error('No microphone available — recording system audio only.', { duration: 8000 });
        }),
      () =>
        recordingService.onMicRecoveryExhausted((p) => {
          if (unmounted || !recordingMirror.current) return;
          console.error('[RecordingStateContext] Microphone recovery exhausted:', p?.device_name);
          toast.error(
            `Microphone '${p?.device_name}' could not be recovered — recording continues without a microphone. Stop and restart to fix.`,
            { duration: 10000 },
          );
        }),
    ];

    const keep = (off: UnlistenFn) => offs.push(off);
    registerInOrder(recordingListeners, () => unmounted, keep).catch((error) =>
      console.error('[RecordingStateContext] Failed to set up event listeners:', error),
    );
    registerInOrder(micListeners, () => unmounted, keep).catch((error) =>
      console.error('[RecordingStateContext] Failed to set up hot-swap listeners:', error),
    );
    console.log('[RecordingStateContext] Initial mount - syncing with backend');
    void syncWithBackend();

    return () => {
      unmounted = true;
      epoch.current += 1;
      for (const off of offs.splice(0)) off();
      stopPolling();
    };
  }, []);

  const value = useMemo<RecordingStateContextValue>(
    () => ({
      ...state,
      setStatus,
      isStopping: state.status === RecordingStatus.STOPPING,
      isProcessing: state.status === RecordingStatus.PROCESSING_TRANSCRIPTS,
      isSaving: state.status === RecordingStatus.SAVING,
      isStartingRecording: state.status === RecordingStatus.STARTING || state.status === RecordingStatus.CANCELLING,
    }),
    [state, setStatus],
  );

  return <RecordingStateContext.Provider value={value}>{children}</RecordingStateContext.Provider>;
}

export function useRecordingState(): RecordingStateContextValue {
  const value = useContext(RecordingStateContext);
  if (!value) throw new Error('useRecordingState must be used within a RecordingStateProvider');
  return value;
}
