// What happens after the core has stopped a recording: wait for the last transcript lines, save the
// meeting and its lines once, apply the summary language, close or keep the recovery copy, start
// speaker identification, tell the user and open the meeting. Mounted once by the root layout so a
// stop is saved whatever page is shown.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { RecordingStatus, useRecordingState } from '@/contexts/RecordingStateContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { CURRENT_MEETING_ID_KEY, useTranscripts } from '@/contexts/TranscriptContext';
import { useTranslation } from '@/contexts/TranslationContext';
import Analytics from '@/lib/analytics';
import { hashTranscript } from '@/lib/hashTranscript';
import { clearRecordingSpeakerNames, loadRecordingSpeakerNames } from '@/lib/recordingSpeakerNames';
import { inboundTargetLang, outboundTargetLang, type TranslationEntry, type TranslationSettings } from '@/lib/translation';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { analyticsService } from '@/services/analyticsService';
import { meetingService } from '@/services/meetingService';
import { recordingService } from '@/services/recordingService';
import { recoveryStore } from '@/services/recoveryStore';
import { summaryLanguageService } from '@/services/summaryLanguageService';
import { transcriptService, type TranscriptLine } from '@/services/transcriptService';
import { startSpeakerIdentification } from '@/lib/backgroundSpeakerIdentification';
import { counted } from '@/lib/utils';

export interface PersistenceOutcome {
  status: 'saved' | 'failed' | string;
  code?: string;
  recoverable?: boolean;
  message?: string;
}

export interface RecordingStopRecord {
  key: string;
  folderPath: string | null;
  meetingName: string | null;
  recoverySessionId: string | null;
  persistence: PersistenceOutcome | null;
}

interface RecordingStoppedPayload {
  recording_session_id?: string | null;
  folder_path?: string | null;
  meeting_name?: string | null;
  persistence?: PersistenceOutcome | null;
  // Set when the core saved the meeting itself (a quit during the recording): nothing is left to save.
  meeting_id?: string | null;
}

export interface PostProcessingTimings {
  recordWaitChecks: number;
  recordWaitStepMs: number;
  transcriptionWaitMs: number;
  transcriptionPollMs: number;
  lateLinesMs: number;
  flushSettleMs: number;
  navigationDelayMs: number;
  toastMs: number;
}

export const DEFAULT_POST_PROCESSING_TIMINGS: PostProcessingTimings = {
  recordWaitChecks: 20,
  recordWaitStepMs: 50,
  transcriptionWaitMs: 60000,
  transcriptionPollMs: 500,
  lateLinesMs: 4000,
  flushSettleMs: 500,
  navigationDelayMs: 2000,
  toastMs: 10000,
};

export const TRANSCRIPTION_UNFINISHED_WARNING =
  'Available transcript segments were saved, but transcription did not finish. Recovery data has been retained.';
export const AUDIO_UNFINISHED_WARNING =
  'The transcript was saved, but the audio file could not be finalized. Recovery data has been retained; retry recovery before deleting any recording files.';
export const NEW_MEETING_TITLE = 'New Meeting';

export interface RecordingPostProcessingValue {
  handleRecordingStop: (save?: boolean) => Promise<void>;
  isStopping: boolean;
  isProcessingTranscript: boolean;
  isSavingTranscript: boolean;
  summaryStatus: 'processing' | 'idle';
  setIsStopping: (stopping: boolean) => void;
}

const RecordingPostProcessingContext = createContext<RecordingPostProcessingValue | null>(null);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// The line as saved, with its live translation when one finished for it.
function withTranslation(
  line: TranscriptLine,
  translations: Map<number, TranslationEntry>,
  settings: TranslationSettings,
): TranscriptLine {
  if (line.sequence_id === undefined || line.sequence_id === null) return { ...line };
  const entry = translations.get(line.sequence_id);
  if (!entry || entry.continues !== undefined || !entry.translated?.trim()) return { ...line };
  const targetLang =
    entry.target_lang ||
    (line.source?.startsWith('system') ? inboundTargetLang(settings) : outboundTargetLang(settings));
  return { ...line, translation: { text: entry.translated, targetLang, numberWarning: !!entry.number_warning } };
}

async function reportMeetingCompletion(meetingId: string, lines: TranscriptLine[]): Promise<void> {
  try {
    const first = lines[0];
    const last = lines[lines.length - 1];
    const duration =
      typeof first?.audio_start_time === 'number' ? (last?.audio_end_time ?? last?.audio_start_time ?? 0) : 0;
    const words = lines.reduce((n, l) => n + (l.text ?? '').split(/\s+/).filter((w) => w !== '').length, 0);
    const meetingsToday = await Analytics.getMeetingsCountToday();
    await Analytics.trackMeetingCompleted(meetingId, {
      duration_seconds: duration,
      transcript_segments: lines.length,
      transcript_word_count: words,
      words_per_minute: duration > 0 ? words / (duration / 60) : 0,
      meetings_today: meetingsToday,
    });
    await Analytics.updateMeetingCount();
    const store = await analyticsService.openStore();
    if ((await store.get<number>('total_meetings')) === 1) {
      const days = await Analytics.calculateDaysSince('first_launch_date');
      await Analytics.track('user_activated', {
        meetings_count: '1',
        days_since_install: days === null ? 'null' : String(days),
        first_meeting_duration_seconds: String(duration),
      });
    }
  } catch (error) {
    console.error('Failed to track meeting completion analytics:', error);
  }
}

export function RecordingPostProcessingProvider({
  children,
  timings: timingOverrides,
}: {
  children: ReactNode;
  timings?: Partial<PostProcessingTimings>;
}) {
  const timings = useMemo(() => ({ ...DEFAULT_POST_PROCESSING_TIMINGS, ...timingOverrides }), [timingOverrides]);
  const timingsRef = useRef(timings);
  timingsRef.current = timings;

  const recording = useRecordingState();
  const { setStatus } = recording;
  const transcripts = useTranscripts();
  const sidebar = useSidebar();
  const translation = useTranslation();
  const navigate = useNavigate();

  // The latest of everything the run reads after its awaits.
  const latest = useRef({ transcripts, sidebar, translation, navigate, setStatus });
  latest.current = { transcripts, sidebar, translation, navigate, setStatus };

  const running = useRef(false);
  const stopEpoch = useRef(0);
  const recordingActive = useRef(false);
  const acceptedSession = useRef<string | null>(null);
  const pending = useRef<RecordingStopRecord | null>(null);
  const handled = useRef(new Set<string>());
  const navigationTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // A completion that found no stop details yet: the details, when they arrive, start the save.
  const awaitingRecord = useRef(false);

  const setMeetingActive = (active: boolean) => {
    const s = latest.current.sidebar as { setIsMeetingActive?: (flag: boolean) => void };
    s.setIsMeetingActive?.(active);
  };

  const handleRecordingStop = useCallback(async (save: boolean = true) => {
    if (running.current) return;
    running.current = true;
    const epoch = stopEpoch.current;
    const changed = () => stopEpoch.current !== epoch;
    const t = timingsRef.current;
    const status = (s: RecordingStatus, message?: string) => latest.current.setStatus(s, message);
    try {
      if (save) {
        for (let i = 0; i < t.recordWaitChecks && !pending.current; i++) await sleep(t.recordWaitStepMs);
      }
      if (changed()) return;
      const record = pending.current;
      if (save && (!record || handled.current.has(record.key))) {
        if (!record) {
          awaitingRecord.current = true;
          if (!recordingActive.current) {
            status(RecordingStatus.ERROR, 'Recording details are not available. Recovery data has been retained.');
            toast.error('Recording details are not available', {
              description:
                'No meeting was created. Your recovery data has been retained; open recording recovery to save it.',
            });
          }
        }
        return;
      }
      awaitingRecord.current = false;
      const recoveryId = record?.recoverySessionId ?? null;

      status(RecordingStatus.STOPPING);
      status(RecordingStatus.PROCESSING_TRANSCRIPTS, 'Waiting for transcription...');
      let complete = false;
      for (let waited = 0; waited < t.transcriptionWaitMs; waited += t.transcriptionPollMs) {
        try {
          const s = await transcriptService.getTranscriptionStatus();
          if (!s?.is_processing && (s?.chunks_in_queue ?? 0) === 0) {
            complete = true;
            break;
          }
          if (s.chunks_in_queue > 0) {
            status(RecordingStatus.PROCESSING_TRANSCRIPTS, `Processing ${s.chunks_in_queue} remaining chunks...`);
          }
        } catch (error) {
          console.warn('[PostProcessing] Transcription status unavailable; saving what arrived:', error);
          break;
        }
        await sleep(t.transcriptionPollMs);
      }
      if (complete) await sleep(t.lateLinesMs);
      else console.warn(`[PostProcessing] Transcription did not finish within ${t.transcriptionWaitMs} ms; saving what arrived`);

      if (changed()) return;
      status(RecordingStatus.PROCESSING_TRANSCRIPTS, 'Flushing transcript buffer...');
      latest.current.transcripts.flushBuffer();
      await sleep(t.flushSettleMs);
      if (changed()) return;

      if (!save || !record) {
        status(RecordingStatus.IDLE);
        setMeetingActive(false);
        return;
      }

      const persistence = record.persistence;
      const warning =
        persistence?.code === 'TRANSCRIPTION_INCOMPLETE' || !complete
          ? TRANSCRIPTION_UNFINISHED_WARNING
          : persistence?.status === 'failed'
            ? AUDIO_UNFINISHED_WARNING
            : null;

      let meetingId: string;
      let title: string;
      let lines: TranscriptLine[];
      try {
        status(RecordingStatus.SAVING, 'Saving meeting to database...');
        // Lines that arrived during the last pause belong to this meeting too.
        latest.current.transcripts.flushBuffer();
        const { translations, settings } = latest.current.translation;
        lines = latest.current.transcripts.transcriptsRef.current.map((l) => withTranslation(l, translations, settings));
        const entry = recoveryId ? await recoveryStore.getMeetingMetadata(recoveryId) : null;
        title = record.meetingName || entry?.title || NEW_MEETING_TITLE;
        if (changed()) return;

        const result = await meetingService.saveMeeting(
          title,
          lines,
          record.folderPath,
          loadRecordingSpeakerNames(recoveryId),
        );
        if (!result?.meeting_id) throw new Error('No meeting ID received from save operation');
        meetingId = result.meeting_id;
        handled.current.add(record.key);

        if (summaryLanguageService.getDefaultSummaryLanguage()) {
          try {
            await summaryLanguageService.applyDefaultSummaryLanguage(meetingId);
          } catch {
            toast.warning('Could not apply default summary language', {
              description: 'The meeting was saved, but the default summary language was not applied.',
            });
          }
        } else {
          try {
            await summaryLanguageService.detectAndCacheSummaryLanguage(
              meetingId,
              lines.map((l) => l.text),
            );
          } catch {
            toast.warning('Could not detect summary language', {
              description: 'The meeting was saved, but Auto could not detect the summary language.',
            });
          }
        }

        if (entry && recoveryId) {
          const fresh = (await recoveryStore.getMeetingMetadata(recoveryId)) ?? entry;
          await recoveryStore.saveMeetingMetadata(
            { ...fresh, recoveredMeetingId: meetingId, recoveredTranscriptHash: await hashTranscript(lines) },
            { strict: true },
          );
        }
        if (!warning && recoveryId) {
          await latest.current.transcripts.markMeetingAsSaved(recoveryId);
          clearRecordingSpeakerNames(recoveryId);
        }

        if (changed()) return;
        if (!warning) session()?.removeItem(CURRENT_MEETING_ID_KEY);
        await latest.current.sidebar.refetchMeetings();
        startSpeakerIdentification(meetingId);
        if (changed()) return;

        status(RecordingStatus.COMPLETED);
        const savedId = meetingId;
        const savedTitle = title || NEW_MEETING_TITLE;
        const openMeeting = (target: string) => {
          latest.current.sidebar.setCurrentMeeting({ id: savedId, title: savedTitle });
          latest.current.navigate(target);
        };
        const action = {
          label: 'View Meeting',
          onClick: () => {
            if (!unsavedChangesGuard.confirmLeave()) return;
            openMeeting(`/meeting-details?id=${savedId}`);
            void Analytics.trackButtonClick('view_meeting_from_toast', 'recording_complete');
          },
        };
        // The toast goes once its meeting is on the screen: there it would only cover the player.
        const savedToast = `recording-saved-${savedId}`;
        if (warning) {
          toast.warning('Recording stopped — recovery needs attention', {
            id: savedToast,
            description: warning,
            duration: t.toastMs,
            action,
          });
        } else {
          toast.success('Recording saved successfully!', {
            id: savedToast,
            description: `${counted(lines.length, 'transcript segment')} saved.`,
            duration: t.toastMs,
            action: {
              ...action,
              onClick: () => {
                toast.dismiss(savedToast);
                action.onClick();
              },
            },
          });
        }
        if (navigationTimer.current !== null) clearTimeout(navigationTimer.current);
        navigationTimer.current = setTimeout(() => {
          navigationTimer.current = null;
          if (pending.current !== record) return;
          if (unsavedChangesGuard.confirmLeave()) {
            openMeeting(`/meeting-details?id=${savedId}&source=recording`);
            if (!warning) toast.dismiss(savedToast);
          }
          latest.current.transcripts.clearTranscripts();
          void Analytics.trackPageView('meeting_details');
          latest.current.setStatus(RecordingStatus.IDLE);
        }, t.navigationDelayMs);
        void reportMeetingCompletion(savedId, lines);
      } catch (error) {
        console.error('Failed to save meeting:', error);
        if (changed()) return;
        const message = error instanceof Error ? error.message : 'Unknown error';
        status(RecordingStatus.ERROR, message);
        toast.error('Failed to save meeting', { description: message });
        return;
      }
      if (!changed()) setMeetingActive(false);
    } finally {
      running.current = false;
    }
  }, []);

  const handleRef = useRef(handleRecordingStop);
  handleRef.current = handleRecordingStop;

  useEffect(() => {
    let unmounted = false;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (unmounted ? off() : offs.push(off));

    const onStarted = (payload: { recording_session_id?: string | null } | null) => {
      recordingActive.current = true;
      stopEpoch.current += 1;
      acceptedSession.current = payload?.recording_session_id ?? null;
      pending.current = null;
      awaitingRecord.current = false;
      if (navigationTimer.current !== null) clearTimeout(navigationTimer.current);
      navigationTimer.current = null;
    };

    const onStopped = (payload: RecordingStoppedPayload | null) => {
      const sessionId = payload?.recording_session_id ?? null;
      if (acceptedSession.current && sessionId && sessionId !== acceptedSession.current) return;
      const recoveryId = sessionId
        ? `meeting-${sessionId}`
        : latest.current.transcripts.currentMeetingId || session()?.getItem(CURRENT_MEETING_ID_KEY) || null;
      const key = sessionId || payload?.folder_path || recoveryId;
      if (!key || handled.current.has(key) || pending.current?.key === key) return;
      recordingActive.current = false;
      if (payload?.meeting_id) {
        handled.current.add(key);
        // A save that needs no attention closes the recovery copy now; otherwise the next start's
        // recovery finds the saved meeting by its folder and reuses it.
        if (recoveryId && payload.persistence?.status === 'saved') {
          void latest.current.transcripts.markMeetingAsSaved(recoveryId).catch(() => undefined);
        }
        return;
      }
      pending.current = {
        key,
        folderPath: payload?.folder_path ?? null,
        meetingName: payload?.meeting_name ?? null,
        recoverySessionId: recoveryId,
        persistence: payload?.persistence ?? null,
      };
      if (awaitingRecord.current && !running.current) {
        awaitingRecord.current = false;
        void handleRef.current(true);
      }
    };

    (async () => {
      try {
        keep(await recordingService.onRecordingStarted((p) => !unmounted && onStarted(p)));
        keep(await recordingService.onRecordingStopped((p) => !unmounted && onStopped(p as RecordingStoppedPayload)));
        keep(
          await recordingService.onRecordingStopComplete((p) => {
            if (!unmounted) void handleRef.current(p !== false);
          }),
        );
      } catch (error) {
        console.error('[PostProcessing] Failed to set up recording listeners:', error);
      }
    })();

    return () => {
      unmounted = true;
      // A run still waiting gives up at its next checkpoint.
      stopEpoch.current += 1;
      for (const off of offs.splice(0)) off();
      if (navigationTimer.current !== null) clearTimeout(navigationTimer.current);
      navigationTimer.current = null;
    };
  }, []);

  const setIsStopping = useCallback(
    (stopping: boolean) => latest.current.setStatus(stopping ? RecordingStatus.STOPPING : RecordingStatus.IDLE),
    [],
  );

  const value = useMemo<RecordingPostProcessingValue>(
    () => ({
      handleRecordingStop,
      isStopping: recording.isStopping,
      isProcessingTranscript: recording.isProcessing,
      isSavingTranscript: recording.isSaving,
      summaryStatus: recording.status === RecordingStatus.PROCESSING_TRANSCRIPTS ? 'processing' : 'idle',
      setIsStopping,
    }),
    [handleRecordingStop, recording.isStopping, recording.isProcessing, recording.isSaving, recording.status, setIsStopping],
  );

  return <RecordingPostProcessingContext.Provider value={value}>{children}</RecordingPostProcessingContext.Provider>;
}

export function useRecordingPostProcessing(): RecordingPostProcessingValue {
  const value = useContext(RecordingPostProcessingContext);
  if (!value) throw new Error('Recording post-processing requires its provider');
  return value;
}
