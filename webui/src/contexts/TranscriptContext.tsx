// The live transcript of the current recording. It turns the core's transcript events into one
// ordered list, keeps a recovery copy of every line in the browser, and holds the title and the
// speaker names given while recording. Mounted once by the root layout, so it outlives page changes.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MutableRefObject,
  type ReactNode,
} from 'react';
import { toast } from 'sonner';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import {
  loadRecordingSpeakerNames,
  renameRecordingSpeaker,
  type SpeakerNames,
} from '@/lib/recordingSpeakerNames';
import { mergeLines, TranscriptReorderBuffer } from '@/lib/transcriptBuffer';
import { RecordingSessionGate } from '@/lib/translation';
import { recordingService, type RecordingStartedPayload } from '@/services/recordingService';
import { recoveryStore } from '@/services/recoveryStore';
import {
  transcriptService,
  type TranscriptHistorySegment,
  type TranscriptLine,
} from '@/services/transcriptService';

export const CURRENT_MEETING_ID_KEY = 'indexeddb_current_meeting_id';
export const NEW_CALL_TITLE = '+ New Call';
export const BUFFER_DEBOUNCE_MS = 10;
export const RECORDING_NO_LONGER_ACTIVE = 'This recording is no longer active.';
export const NO_RECOVERY_ID = 'No recording recovery ID is available; recovery data has been retained.';

export interface TranscriptContextValue {
  transcripts: TranscriptLine[];
  transcriptsRef: MutableRefObject<TranscriptLine[]>;
  copyTranscript: () => Promise<void>;
  flushBuffer: () => void;
  meetingTitle: string;
  setMeetingTitle: (title: string) => void;
  clearTranscripts: () => void;
  currentMeetingId: string | null;
  speakerNames: SpeakerNames;
  renameSpeaker: (key: string, name: string) => Promise<void>;
  markMeetingAsSaved: (recoveryId?: string | null) => Promise<void>;
}

interface RecordingStoppedFields {
  recording_session_id?: string | null;
  folder_path?: string | null;
}

const TranscriptContext = createContext<TranscriptContextValue | null>(null);

function session(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// "Meeting 2026-12-15_22-07-32" from the current UTC time.
function defaultTitle(): string {
  return `Meeting ${new Date().toISOString().slice(0, 19).replace('T', '_').replace(/:/g, '-')}`;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

export function copyLabel(seconds: number | undefined | null): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '[--:--]';
  const whole = Math.floor(seconds);
  return `[${twoDigits(Math.floor(whole / 60))}:${twoDigits(whole % 60)}]`;
}

function lineFromHistory(s: TranscriptHistorySegment): TranscriptLine {
  const line: TranscriptLine = {
    id: s.id,
    text: s.text,
    timestamp: s.display_time,
    sequence_id: s.sequence_id,
    chunk_start_time: s.audio_start_time,
    is_partial: false,
    confidence: s.confidence,
    audio_start_time: s.audio_start_time,
    audio_end_time: s.audio_end_time,
    duration: s.duration,
  };
  if (s.source !== undefined && s.source !== null) line.source = s.source;
  return line;
}

function storeFolder(recoveryId: string, folderPath: string): Promise<void> {
  return recoveryStore.setMeetingFolder(recoveryId, folderPath);
}

export function TranscriptProvider({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  const [transcripts, setTranscripts] = useState<TranscriptLine[]>([]);
  const transcriptsRef = useRef<TranscriptLine[]>([]);
  const [meetingTitle, setMeetingTitle] = useState(NEW_CALL_TITLE);
  const [currentMeetingId, setCurrentMeetingId] = useState<string | null>(null);
  const currentMeetingIdRef = useRef<string | null>(null);
  const [speakerNames, setSpeakerNames] = useState<SpeakerNames>({});

  // The recovery entry of the recording in progress.
  const activeRecoveryId = useRef<string | null>(null);
  const gate = useRef(new RecordingSessionGate());
  const acceptedSession = useRef<string | null>(null);
  // A stopped session whose last lines are still taken until its meeting is saved or a new
  // recording starts, so lines published after the stop event still reach the save.
  const drainingSession = useRef<string | null>(null);
  const processBuffer = useRef<((forced: boolean) => void) | null>(null);

  // transcriptsRef changes at once, so a reader right after a flush sees every line.
  const commit = useCallback((next: TranscriptLine[]) => {
    transcriptsRef.current = next;
    setTranscripts(next);
  }, []);

  const setActive = useCallback((recoveryId: string | null) => {
    activeRecoveryId.current = recoveryId;
    currentMeetingIdRef.current = recoveryId;
    setCurrentMeetingId(recoveryId);
  }, []);

  const startGate = useCallback((sessionId: string | null) => {
    gate.current.start(sessionId);
    acceptedSession.current = sessionId;
  }, []);

  const accepts = useCallback(
    (sessionId: string | null | undefined) =>
      gate.current.accepts(sessionId) || (drainingSession.current !== null && sessionId === drainingSession.current),
    [],
  );

  // Recording start and stop.
  useEffect(() => {
    let unmounted = false;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (unmounted ? off() : offs.push(off));

    recoveryStore.init().catch(() => {
      if (unmounted) return;
      toast.warning('Local recovery storage is unavailable', {
        description:
          'Live transcription can continue, but browser recovery copies may not be saved. Verify the meeting is saved before closing.',
      });
    });

    // The recovery entry of the recording under way: made when this page has none yet, and given
    // the meeting's folder, so that a crash before the stop offers the meeting with its audio. A
    // page reloaded during a recording does this too: the page that started it may have gone
    // before it stored the folder.
    const prepareRecoveryEntry = async (recoveryId: string) => {
      try {
        if (!(await recoveryStore.getMeetingMetadata(recoveryId))) {
          let name: string | null = null;
          try {
            name = await recordingService.getRecordingMeetingName();
          } catch (error) {
            console.warn('[TranscriptContext] Failed to read the meeting name:', error);
          }
          const title = name && name.trim() ? name : defaultTitle();
          const now = Date.now();
          await recoveryStore.saveMeetingMetadata({
            meetingId: recoveryId,
            title,
            startTime: now,
            lastUpdated: now,
            transcriptCount: 0,
            savedToSQLite: false,
          });
          if (!unmounted && activeRecoveryId.current === recoveryId) setMeetingTitle(title);
        }
        try {
          const folder = await transcriptService.getMeetingFolderPath();
          if (folder) await storeFolder(recoveryId, folder);
        } catch {
          // the folder is filled in again at stop
        }
      } catch (error) {
        console.error('Failed to initialize meeting in IndexedDB:', error);
      }
    };

    // A new recording begins with an empty transcript. Cleared here, on the start event, and not
    // when the start command answers: the core's first lines can reach the page before that answer.
    const onStarted = async (payload: RecordingStartedPayload | null) => {
      const sessionId = payload?.recording_session_id ?? null;
      startGate(sessionId);
      drainingSession.current = null;
      commit([]);
      const recoveryId = `meeting-${sessionId ?? crypto.randomUUID()}`;
      setActive(recoveryId);
      try {
        session()?.setItem(CURRENT_MEETING_ID_KEY, recoveryId);
      } catch {
        // the id is still held in memory
      }
      await prepareRecoveryEntry(recoveryId);
    };

    const onStopped = async (payload: RecordingStoppedFields | null) => {
      const sessionId = payload?.recording_session_id ?? null;
      if (sessionId && !gate.current.accepts(sessionId)) return;
      drainingSession.current = acceptedSession.current;
      startGate(null);
      try {
        const recoveryId = sessionId ? `meeting-${sessionId}` : activeRecoveryId.current;
        if (recoveryId && payload?.folder_path) await storeFolder(recoveryId, payload.folder_path);
      } catch (error) {
        console.error('Failed to update meeting metadata on stop:', error);
      }
    };

    (async () => {
      try {
        keep(await recordingService.onRecordingStarted((p) => void onStarted(p)));
        if (unmounted) return;
        keep(await recordingService.onRecordingStopped((p) => void onStopped(p as RecordingStoppedFields)));
        if (unmounted) return;
        const noted = gate.current.revision;
        const state = await recordingService.getRecordingState();
        if (unmounted || gate.current.revision !== noted) return;
        const sessionId = state?.recording_session_id ?? null;
        startGate(sessionId);
        // A reload during a recording keeps that recording's recovery id and entry.
        if (!activeRecoveryId.current && sessionId) {
          const recoveryId = `meeting-${sessionId}`;
          setActive(recoveryId);
          if (state?.is_recording) await prepareRecoveryEntry(recoveryId);
        }
      } catch (error) {
        console.error('[TranscriptContext] Failed to set up recording listeners:', error);
      }
    })();

    return () => {
      unmounted = true;
      for (const off of offs.splice(0)) off();
    };
  }, [setActive, startGate, commit]);

  // Update intake, subscribed once for the page's life: the buffer starts afresh by itself when a
  // line of a new session arrives. Renewing it when the recording starts would drop the lines
  // that arrive between the start event and the new subscription.
  useEffect(() => {
    let disposed = false;
    const offs: (() => void)[] = [];
    const buffer = new TranscriptReorderBuffer();
    let timer: ReturnType<typeof setTimeout> | null = null;

    const process = (forced: boolean) => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (buffer.session !== null && activeRecoveryId.current !== `meeting-${buffer.session}`) {
        buffer.clear();
        return;
      }
      const merged = mergeLines(transcriptsRef.current, buffer.take(forced));
      if (merged) commit(merged);
    };
    processBuffer.current = process;

    (async () => {
      try {
        const offSource = await transcriptService.onTranscriptSourceUpdate((p) => {
          if (!p || !accepts(p.recording_session_id)) return;
          buffer.setSource(p.recording_session_id, p.sequence_id, p.source);
          const recoveryId = activeRecoveryId.current;
          if (!recoveryId) return;
          if (transcriptsRef.current.some((l) => l.sequence_id === p.sequence_id)) {
            commit(transcriptsRef.current.map((l) => (l.sequence_id === p.sequence_id ? { ...l, source: p.source } : l)));
          }
          recoveryStore
            .updateTranscriptSource(recoveryId, p.recording_session_id, p.sequence_id, p.source)
            .catch((error: unknown) => console.warn('IndexedDB attribution correction failed:', error));
        });
        if (disposed) return offSource();
        offs.push(offSource);
        const offUpdate = await transcriptService.onTranscriptUpdate((p) => {
          if (!p || !accepts(p.recording_session_id)) return;
          if (!buffer.add(p)) return;
          const recoveryId = activeRecoveryId.current;
          if (recoveryId) {
            recoveryStore
              .saveTranscript(recoveryId, { ...p })
              .catch((error: unknown) => console.warn('IndexedDB save failed:', error));
          }
          if (timer !== null) clearTimeout(timer);
          timer = setTimeout(() => process(false), BUFFER_DEBOUNCE_MS);
        });
        if (disposed) return offUpdate();
        offs.push(offUpdate);
      } catch (error) {
        console.error('Failed to setup transcript listener:', error);
        window.alert('Failed to setup transcript listener. Check console for details.');
      }
    })();

    return () => {
      disposed = true;
      if (timer !== null) clearTimeout(timer);
      if (processBuffer.current === process) processBuffer.current = null;
      for (const off of offs.splice(0)) off();
    };
  }, [accepts, commit]);

  // A reload during a recording (or a fresh recording) starts from the core's own history.
  useEffect(() => {
    if (!isRecording || transcriptsRef.current.length > 0) return;
    let live = true;
    (async () => {
      try {
        const history = await transcriptService.getTranscriptHistory();
        if (!live) return;
        const lines = (Array.isArray(history) ? history : []).map(lineFromHistory);
        // Lines that arrived while the history was on its way are kept.
        commit(mergeLines(lines, transcriptsRef.current) ?? lines);
        const name = await recordingService.getRecordingMeetingName();
        if (live && name) setMeetingTitle(name);
      } catch (error) {
        console.error('[Reload Sync] Failed to sync from backend:', error);
      }
    })();
    return () => {
      live = false;
    };
  }, [isRecording, commit]);

  useEffect(() => {
    try {
      setSpeakerNames(loadRecordingSpeakerNames(currentMeetingId));
    } catch (error) {
      setSpeakerNames({});
      toast.error('Could not load recording speaker names', { description: messageOf(error) });
    }
  }, [currentMeetingId]);

  const copyTranscript = useCallback(async () => {
    const text = transcriptsRef.current.map((l) => `${copyLabel(l.audio_start_time)} ${l.text}`).join('\n');
    await navigator.clipboard.writeText(text);
    toast.success('Transcript copied to clipboard');
  }, []);

  const flushBuffer = useCallback(() => processBuffer.current?.(true), []);

  const clearTranscripts = useCallback(() => {
    drainingSession.current = null;
    commit([]);
  }, [commit]);

  const renameSpeaker = useCallback(async (key: string, name: string) => {
    const recoveryId = currentMeetingIdRef.current;
    if (!recoveryId || recoveryId !== activeRecoveryId.current) throw new Error(RECORDING_NO_LONGER_ACTIVE);
    setSpeakerNames(renameRecordingSpeaker(recoveryId, key, name));
  }, []);

  const markMeetingAsSaved = useCallback(
    async (id?: string | null) => {
      const store = session();
      const recoveryId = id || currentMeetingIdRef.current || store?.getItem(CURRENT_MEETING_ID_KEY) || null;
      if (!recoveryId) throw new Error(NO_RECOVERY_ID);
      try {
        await recoveryStore.markMeetingSaved(recoveryId);
      } catch (error) {
        console.error('Failed to mark meeting as saved:', error);
        throw error;
      }
      if (activeRecoveryId.current === recoveryId) {
        drainingSession.current = null;
        setActive(null);
      }
      if (store?.getItem(CURRENT_MEETING_ID_KEY) === recoveryId) store.removeItem(CURRENT_MEETING_ID_KEY);
    },
    [setActive],
  );

  const value = useMemo<TranscriptContextValue>(
    () => ({
      transcripts,
      transcriptsRef,
      copyTranscript,
      flushBuffer,
      meetingTitle,
      setMeetingTitle,
      clearTranscripts,
      currentMeetingId,
      speakerNames,
      renameSpeaker,
      markMeetingAsSaved,
    }),
    [
      transcripts,
      copyTranscript,
      flushBuffer,
      meetingTitle,
      clearTranscripts,
      currentMeetingId,
      speakerNames,
      renameSpeaker,
      markMeetingAsSaved,
    ],
  );

  return <TranscriptContext.Provider value={value}>{children}</TranscriptContext.Provider>;
}

export function useTranscripts(): TranscriptContextValue {
  const value = useContext(TranscriptContext);
  if (!value) throw new Error('useTranscripts must be used within a TranscriptProvider');
  return value;
}
