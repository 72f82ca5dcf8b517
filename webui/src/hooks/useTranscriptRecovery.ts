// Recovery of meetings whose save never happened: lists the unsaved copies of the recovery store,
// previews their lines and rebuilds one as a saved meeting, with its audio joined from the core's
// checkpoints. An earlier save of the same recording is reused, never duplicated, and checkpoints
// are deleted only once the transcript matched and the audio was rebuilt.
import { useCallback, useRef, useState } from 'react';
import { toast } from 'sonner';
import { recoveryStore, type RecoveryMeeting, type StoredTranscript } from '@/services/recoveryStore';
import { summaryLanguageService } from '@/services/summaryLanguageService';
import { clearRecordingSpeakerNames, loadRecordingSpeakerNames } from '@/lib/recordingSpeakerNames';
import { meetingService } from '@/services/meetingService';
import {
  recordingService,
  type AudioRecoveryStatus,
  type FolderTranscriptSegment,
  type MeetingFolderContents,
} from '@/services/recordingService';
import type { TranscriptLine } from '@/services/transcriptService';
import { hashTranscript } from '@/lib/hashTranscript';

export const RECOVERY_SAMPLE_RATE = 48000;
// A copy written this recently belongs to a recording that may still be running.
export const RECENT_WRITE_MS = 2000;
export const RECOVERY_IN_PROGRESS = 'A recovery is already in progress.';
export const METADATA_NOT_FOUND = 'Meeting metadata not found';
export const NOT_VERIFIED = 'Saved meeting could not be verified. Recovery data has been retained.';
export const NO_TRANSCRIPTS = 'No transcripts found for this meeting';
export const NO_MEETING_ID = 'No meeting ID received from recovery save.';

export type RecoverableMeeting = RecoveryMeeting;

export interface RecoveryResult {
  success: true;
  recoveryPending: boolean;
  audioRecoveryStatus: AudioRecoveryStatus;
  meetingId: string;
}

export interface TranscriptRecovery {
  recoverableMeetings: RecoverableMeeting[];
  isLoading: boolean;
  isRecovering: boolean;
  checkForRecoverableTranscripts: () => Promise<void>;
  recoverMeeting: (meetingId: string) => Promise<RecoveryResult>;
  loadMeetingTranscripts: (meetingId: string) => Promise<StoredTranscript[]>;
  deleteRecoverableMeeting: (meetingId: string) => Promise<void>;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

function numberOr<T>(value: unknown, fallback: T): number | T {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// The stored records as the lines `api_save_transcript` takes, in stored order.
export function linesFromRecords(records: StoredTranscript[], now = Date.now()): TranscriptLine[] {
  return records.map((r, i) => {
    const speaker = typeof r.speaker === 'string' ? r.speaker : r.source;
    const line: TranscriptLine = {
      id: r.id !== undefined && r.id !== null ? String(r.id) : `${now}-${i}`,
      text: typeof r.text === 'string' ? r.text : '',
      timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
      sequence_id: numberOr(r.sequence_id, i),
      chunk_start_time: numberOr(r.chunk_start_time, undefined),
      is_partial: typeof r.is_partial === 'boolean' ? r.is_partial : false,
      confidence: numberOr(r.confidence, undefined),
      audio_start_time: numberOr(r.audio_start_time, undefined),
      audio_end_time: numberOr(r.audio_end_time, undefined),
      duration: numberOr(r.duration, undefined),
    };
    if (typeof speaker === 'string') line.speaker = speaker;
    return line;
  });
}

// The lines of a meeting folder's transcripts.json in the form of the recovery store's records.
export function recordsFromFolder(meetingId: string, segments: FolderTranscriptSegment[]): StoredTranscript[] {
  return segments.map((s, i) => ({
    meetingId,
    storedAt: 0,
    text: s.text,
    timestamp: s.display_time ?? '',
    sequence_id: typeof s.sequence_id === 'number' ? s.sequence_id : i,
    source: s.source,
    confidence: s.confidence ?? undefined,
    audio_start_time: s.audio_start_time ?? undefined,
    audio_end_time: s.audio_end_time ?? undefined,
    duration: s.duration ?? undefined,
  }));
}

function sortedRecords(records: StoredTranscript[]): StoredTranscript[] {
  return [...records].sort((a, b) => (a.sequence_id ?? 0) - (b.sequence_id ?? 0));
}

async function folderContents(folderPath: string): Promise<MeetingFolderContents | null> {
  try {
    return await recordingService.inspectMeetingFolder(folderPath);
  } catch (error) {
    console.warn('Failed to read the meeting folder:', error);
    return null;
  }
}

// The earlier meeting of this recording when it still exists; null when it was deleted since.
async function verifiedEarlierMeeting(earlierId: string): Promise<string | null> {
  let found: { id?: unknown } | null;
  try {
    found = await meetingService.getMeetingMetadata(earlierId);
  } catch (error) {
    if (errorText(error) === `Meeting not found: ${earlierId}`) return null;
    throw error;
  }
  if (!found || found.id !== earlierId) throw new Error(NOT_VERIFIED);
  return earlierId;
}

async function recoverAudio(folderPath: string | undefined): Promise<AudioRecoveryStatus> {
  if (!folderPath) {
    return {
      status: 'none',
      chunk_count: 0,
      estimated_duration_seconds: 0,
      audio_file_path: null,
      message: 'No folder path available',
    };
  }
  try {
    return await recordingService.recoverAudioFromCheckpoints(folderPath, RECOVERY_SAMPLE_RATE);
  } catch (error) {
    return {
      status: 'failed',
      chunk_count: 0,
      estimated_duration_seconds: 0,
      audio_file_path: null,
      message: error instanceof Error ? error.message : 'Unknown error',
    };
  }
}

export function useTranscriptRecovery(): TranscriptRecovery {
  const [recoverableMeetings, setRecoverableMeetings] = useState<RecoverableMeeting[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [isRecovering, setIsRecovering] = useState(false);
  const running = useRef(false);
  // Only the newest check may replace the list.
  const checkEpoch = useRef(0);
  // The lines each listed meeting's folder holds, for an entry whose own copy has fewer.
  const folderRecords = useRef(new Map<string, StoredTranscript[]>());

  const storedRecords = useCallback(async (meetingId: string) => {
    try {
      return sortedRecords(await recoveryStore.getTranscripts(meetingId));
    } catch (error) {
      console.error('Failed to load meeting transcripts:', error);
      return [];
    }
  }, []);

  const checkForRecoverableTranscripts = useCallback(async () => {
    const epoch = ++checkEpoch.current;
    setIsLoading(true);
    let found: RecoverableMeeting[] = [];
    const folders = new Map<string, StoredTranscript[]>();
    try {
      const cutoff = Date.now() - RECENT_WRITE_MS;
      const entries = (await recoveryStore.getAllMeetings()).filter((m) => m.lastUpdated < cutoff);
      for (const listed of entries) {
        let entry = listed;
        if (!entry.folderPath) {
          found.push(entry);
          continue;
        }
        const contents = await folderContents(entry.folderPath);
        let hasAudio = false;
        if (contents) {
          hasAudio = contents.audio !== 'none';
          if (contents.transcript_problem) {
            toast.warning('A transcript file is damaged', {
              id: `transcript-problem:${entry.folderPath}`,
              description: contents.transcript_problem,
              duration: Infinity,
              closeButton: true,
            });
          }
          const fromFolder = sortedRecords(recordsFromFolder(entry.meetingId, contents.segments));
          const own = await storedRecords(entry.meetingId);
          if (contents.meeting_id && !entry.recoveredMeetingId) {
            // The library already holds this recording (a quit saved it): that meeting is the saved
            // copy, so a recovery reuses it and never makes a second one.
            const saved = fromFolder.length > own.length ? fromFolder : own;
            entry = {
              ...entry,
              recoveredMeetingId: contents.meeting_id,
              recoveredTranscriptHash: await hashTranscript(linesFromRecords(saved)),
            };
            await recoveryStore.saveMeetingMetadata(entry, { strict: true });
            if (contents.audio !== 'checkpoints') {
              await recoveryStore.markMeetingSaved(entry.meetingId);
              clearRecordingSpeakerNames(entry.meetingId);
              continue;
            }
          }
          if (fromFolder.length > own.length) {
            folders.set(entry.meetingId, fromFolder);
            entry = { ...entry, transcriptCount: fromFolder.length };
          } else {
            entry = { ...entry, transcriptCount: Math.max(entry.transcriptCount, own.length) };
          }
        } else {
          try {
            hasAudio = (await recordingService.hasAudioCheckpoints(entry.folderPath)) === true;
          } catch (error) {
            console.warn('Failed to check audio checkpoints:', error);
          }
        }
        if (hasAudio) {
          found.push(entry);
        } else {
          const { folderPath: _dropped, ...rest } = entry;
          found.push(rest);
        }
      }
    } catch (error) {
      console.error('Failed to check for recoverable transcripts:', error);
      found = [];
    }
    if (epoch !== checkEpoch.current) return;
    folderRecords.current = folders;
    setRecoverableMeetings(found);
    setIsLoading(false);
  }, [storedRecords]);

  // The most complete copy of a meeting's lines: its own records, or its folder's when it holds more.
  const loadMeetingTranscripts = useCallback(
    async (meetingId: string) => {
      const own = await storedRecords(meetingId);
      const fromFolder = folderRecords.current.get(meetingId) ?? [];
      return fromFolder.length > own.length ? fromFolder : own;
    },
    [storedRecords],
  );

  const recoverMeeting = useCallback(
    async (meetingId: string): Promise<RecoveryResult> => {
      if (running.current) throw new Error(RECOVERY_IN_PROGRESS);
      running.current = true;
      setIsRecovering(true);
      try {
        const entry = await recoveryStore.getMeetingMetadata(meetingId);
        if (!entry) throw new Error(METADATA_NOT_FOUND);

        const earlier = entry.recoveredMeetingId ? await verifiedEarlierMeeting(entry.recoveredMeetingId) : null;

        const records = await loadMeetingTranscripts(meetingId);
        // A recording whose audio is there is worth its meeting even without a line: its audio can
        // be transcribed again once saved.
        if (records.length === 0 && !entry.folderPath) throw new Error(NO_TRANSCRIPTS);

        const audioRecoveryStatus = await recoverAudio(entry.folderPath);
        const lines = linesFromRecords(records);
        const hash = await hashTranscript(lines);
        const sameAsSaved = earlier === null || entry.recoveredTranscriptHash === hash;

        let savedId = earlier;
        if (savedId === null) {
          const speakerNames = loadRecordingSpeakerNames(meetingId);
          const result = await meetingService.saveMeeting(entry.title, lines, entry.folderPath ?? null, speakerNames);
          savedId = result?.meeting_id ?? null;
          if (!savedId) throw new Error(NO_MEETING_ID);
        }

        await recoveryStore.saveMeetingMetadata(
          {
            ...entry,
            recoveredMeetingId: savedId,
            recoveredTranscriptHash: earlier !== null ? entry.recoveredTranscriptHash : hash,
          },
          { strict: true },
        );

        try {
          await summaryLanguageService.applyDefaultSummaryLanguage(savedId);
        } catch (error) {
          console.warn('Failed to apply default summary language:', error);
          toast.warning('Could not apply default summary language', {
            description: 'The recovered meeting was saved, but the default summary language was not applied.',
          });
        }

        const audioDone =
          !entry.folderPath ||
          audioRecoveryStatus.status === 'success' ||
          audioRecoveryStatus.status === 'not_recorded';
        let complete = sameAsSaved && audioDone;
        if (complete && entry.folderPath && audioRecoveryStatus.status === 'success') {
          try {
            await recordingService.cleanupCheckpoints(entry.folderPath);
          } catch (error) {
            console.warn('Recovery checkpoints retained; cleanup was not confirmed.', error);
            complete = false;
          }
        }

        if (complete) {
          await recoveryStore.markMeetingSaved(meetingId);
          clearRecordingSpeakerNames(meetingId);
          setRecoverableMeetings((list) => list.filter((m) => m.meetingId !== meetingId));
        } else if (sameAsSaved) {
          toast.warning('Transcript saved; audio recovery still needs attention', {
            description:
              'The recovery copy and audio checkpoints have been retained. You can retry recovery without creating another meeting.',
          });
        } else {
          toast.warning('Additional transcript changes need review', {
            description:
              'The recovery transcript differs from the earlier saved copy. It has been retained, and no checkpoints were deleted. Review both copies before discarding recovery data.',
          });
        }

        return { success: true, recoveryPending: !complete, audioRecoveryStatus, meetingId: savedId };
      } catch (error) {
        console.error('Failed to recover meeting:', error);
        throw error;
      } finally {
        running.current = false;
        setIsRecovering(false);
      }
    },
    [loadMeetingTranscripts],
  );

  const deleteRecoverableMeeting = useCallback(async (meetingId: string) => {
    await recoveryStore.deleteMeeting(meetingId);
    clearRecordingSpeakerNames(meetingId);
    setRecoverableMeetings((list) => list.filter((m) => m.meetingId !== meetingId));
  }, []);

  return {
    recoverableMeetings,
    isLoading,
    isRecovering,
    checkForRecoverableTranscripts,
    recoverMeeting,
    loadMeetingTranscripts,
    deleteRecoverableMeeting,
  };
}
