import 'fake-indexeddb/auto';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecordingStateProvider } from '@/contexts/RecordingStateContext';
import {
  CURRENT_MEETING_ID_KEY,
  TranscriptProvider,
  useTranscripts,
  type TranscriptContextValue,
} from '@/contexts/TranscriptContext';
import { recoveryStore } from '@/services/recoveryStore';
import type { TranscriptUpdate } from '@/services/transcriptService';
import { transcriptUpdate } from '@/test/transcriptUpdate';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';
import { resetRecoveryDatabase, settle, useFakePageTimers } from '@/test/idb';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }),
}));

let latest: TranscriptContextValue;
function Probe() {
  latest = useTranscripts();
  return null;
}

const update = (sequence_id: number, over: Partial<TranscriptUpdate> = {}): TranscriptUpdate =>
  transcriptUpdate(sequence_id, { chunk_start_time: 0, ...over });

describe('live transcript store', () => {
  let core: FakeCore;
  let recordingState: { is_recording: boolean; recording_session_id: string | null };

  beforeEach(async () => {
    useFakePageTimers();
    await resetRecoveryDatabase();
    sessionStorage.clear();
    localStorage.clear();
    core = installFakeCore();
    recordingState = { is_recording: false, recording_session_id: null };
    core.on('get_recording_state', () => ({ is_paused: false, is_active: false, ...recordingState }));
    core.on('get_recording_meeting_name', () => 'Weekly sync');
    core.on('get_meeting_folder_path', () => '/rec/Weekly sync');
    core.on('get_transcript_history', () => []);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  async function mount() {
    render(
      <RecordingStateProvider>
        <TranscriptProvider>
          <Probe />
        </TranscriptProvider>
      </RecordingStateProvider>,
    );
    await act(() => settle());
  }

  const emit = async (event: string, payload?: unknown) => {
    await act(async () => core.emit(event, payload));
  };
  const settleAll = () => act(() => settle());
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  async function startRecording(sessionId = 's1') {
    await mount();
    recordingState = { is_recording: true, recording_session_id: sessionId };
    await emit('recording-started', { recording_session_id: sessionId });
    await settleAll();
  }

  it('orders 1, 3, 2 and drops a repeated 2, showing each sequence id once', async () => {
    await startRecording();
    for (const id of [1, 3, 2, 2]) await emit('transcript-update', update(id));
    await advance(10);
    expect(latest.transcripts.map((l) => l.sequence_id)).toEqual([1, 2, 3]);
    // A repeat of a line already shown changes nothing either.
    await emit('transcript-update', update(2, { text: 'again' }));
    await advance(10);
    expect(latest.transcripts.map((l) => l.text)).toEqual(['line 1', 'line 2', 'line 3']);
    expect(latest.transcriptsRef.current).toBe(latest.transcripts);
  });

  it('starts a new recording empty and keeps a line that arrives right after its start', async () => {
    await startRecording('s0');
    await emit('transcript-update', update(1, { recording_session_id: 's0', text: 'earlier meeting' }));
    await advance(10);
    await emit('recording-stopped', { recording_session_id: 's0', folder_path: '/rec/x', meeting_name: 'x' });
    expect(latest.transcripts.map((l) => l.text)).toEqual(['earlier meeting']);
    recordingState = { is_recording: true, recording_session_id: 's1' };
    await act(async () => {
      core.emit('recording-started', { recording_session_id: 's1' });
      core.emit('transcript-update', update(1));
    });
    await settleAll();
    await emit('transcript-update', update(2));
    await advance(10);
    expect(latest.transcripts.map((l) => l.text)).toEqual(['line 1', 'line 2']);
  });

  it('orders by the audio position of the chunk before the sequence id', async () => {
    await startRecording();
    await emit('transcript-update', update(1, { chunk_start_time: 5 }));
    await emit('transcript-update', update(3, { chunk_start_time: 1 }));
    await emit('transcript-update', update(2, { chunk_start_time: 9 }));
    await advance(10);
    expect(latest.transcripts.map((l) => l.sequence_id)).toEqual([3, 1, 2]);
  });

  it('ignores updates of another session and of no accepted session', async () => {
    await mount();
    await emit('transcript-update', update(1));
    await advance(20);
    expect(latest.transcripts).toEqual([]);
    recordingState = { is_recording: true, recording_session_id: 's1' };
    await emit('recording-started', { recording_session_id: 's1' });
    await settleAll();
    await emit('transcript-update', update(1, { recording_session_id: 'old' }));
    await emit('transcript-update', update(2));
    await advance(10);
    expect(latest.transcripts.map((l) => l.sequence_id)).toEqual([2]);
  });

  it('relabels a line from "transcript-source-update", buffered or displayed, and its recovery copy', async () => {
    await startRecording();
    await emit('transcript-update', update(1));
    await emit('transcript-source-update', { recording_session_id: 's1', sequence_id: 1, source: 'system:S2' });
    await advance(10);
    expect(latest.transcripts[0]?.source).toBe('system:S2');
    await emit('transcript-source-update', { recording_session_id: 's1', sequence_id: 1, source: 'system:S3' });
    await emit('transcript-source-update', { recording_session_id: 'old', sequence_id: 1, source: 'mic' });
    expect(latest.transcripts[0]?.source).toBe('system:S3');
    await settleAll();
    const stored = await recoveryStore.getTranscripts('meeting-s1');
    expect(stored.map((l) => l.source)).toEqual(['system:S3']);
  });

  it('keeps a recovery copy of the recording and of every update', async () => {
    await startRecording();
    expect(latest.currentMeetingId).toBe('meeting-s1');
    expect(sessionStorage.getItem(CURRENT_MEETING_ID_KEY)).toBe('meeting-s1');
    expect(latest.meetingTitle).toBe('Weekly sync');
    await emit('transcript-update', update(1));
    await emit('transcript-update', update(2));
    await advance(10);
    await settleAll();
    const entry = await recoveryStore.getMeetingMetadata('meeting-s1');
    expect(entry).toMatchObject({ title: 'Weekly sync', transcriptCount: 2, savedToSQLite: false, folderPath: '/rec/Weekly sync' });
    const stored = await recoveryStore.getTranscripts('meeting-s1');
    expect(stored.map((l) => [l.sequence_id, l.recording_session_id])).toEqual([
      [1, 's1'],
      [2, 's1'],
    ]);

    await act(() => latest.markMeetingAsSaved());
    await settleAll();
    expect(latest.currentMeetingId).toBeNull();
    expect(sessionStorage.getItem(CURRENT_MEETING_ID_KEY)).toBeNull();
    expect((await recoveryStore.getMeetingMetadata('meeting-s1'))?.savedToSQLite).toBe(true);
  });

  it('still takes lines published after "recording-stopped" until the meeting is saved', async () => {
    await startRecording();
    await emit('transcript-update', update(1));
    await emit('recording-stopped', { recording_session_id: 's1', folder_path: '/rec/x', meeting_name: 'x' });
    await emit('transcript-update', update(2));
    act(() => latest.flushBuffer());
    expect(latest.transcriptsRef.current.map((l) => l.sequence_id)).toEqual([1, 2]);
    await settleAll();
    expect((await recoveryStore.getMeetingMetadata('meeting-s1'))?.folderPath).toBe('/rec/x');
    await act(() => latest.markMeetingAsSaved('meeting-s1'));
    await emit('transcript-update', update(3));
    await advance(10);
    expect(latest.transcripts.map((l) => l.sequence_id)).toEqual([1, 2]);
  });

  it('after a reload during a recording shows the core history and keeps the recovery id', async () => {
    recordingState = { is_recording: true, recording_session_id: 's9' };
    core.on('get_transcript_history', () => [
      { id: 'seg_1', text: 'before reload', display_time: '09:59:00', sequence_id: 1, audio_start_time: 0, audio_end_time: 2, duration: 2, confidence: 0.8 },
    ]);
    await mount();
    expect(latest.currentMeetingId).toBe('meeting-s9');
    expect(latest.meetingTitle).toBe('Weekly sync');
    expect(latest.transcripts).toEqual([
      expect.objectContaining({ id: 'seg_1', timestamp: '09:59:00', chunk_start_time: 0, is_partial: false }),
    ]);
    expect(latest.transcripts[0]).not.toHaveProperty('source');
    // A crash from here on still offers the meeting with its folder.
    expect(await recoveryStore.getMeetingMetadata('meeting-s9')).toMatchObject({
      title: 'Weekly sync',
      transcriptCount: 0,
      savedToSQLite: false,
      folderPath: '/rec/Weekly sync',
    });
    // The same line arriving again as an event is not shown twice; the next one joins.
    await emit('transcript-update', update(1, { recording_session_id: 's9' }));
    await emit('transcript-update', update(2, { recording_session_id: 's9', chunk_start_time: 3 }));
    await advance(10);
    expect(latest.transcripts.map((l) => l.sequence_id)).toEqual([1, 2]);
  });

  it('gives the entry its folder after a reload that came before the starting page stored it', async () => {
    const started = {
      meetingId: 'meeting-s9',
      title: 'Started elsewhere',
      startTime: 1,
      lastUpdated: 2,
      transcriptCount: 3,
      savedToSQLite: false,
    };
    await recoveryStore.saveMeetingMetadata(started);
    recordingState = { is_recording: true, recording_session_id: 's9' };
    await mount();
    expect(await recoveryStore.getMeetingMetadata('meeting-s9')).toEqual({ ...started, folderPath: '/rec/Weekly sync' });
    cleanup();

    // A session the core has ended makes no entry.
    await resetRecoveryDatabase();
    recordingState = { is_recording: false, recording_session_id: 's10' };
    await mount();
    expect(await recoveryStore.getAllMeetings()).toEqual([]);
  });

  it('copies the transcript with times, "[--:--]" for a line without one', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await startRecording();
    await emit('transcript-update', update(1, { audio_start_time: 65.9 }));
    await emit('transcript-update', update(2, { audio_start_time: undefined as unknown as number }));
    await advance(10);
    await act(() => latest.copyTranscript());
    expect(writeText).toHaveBeenCalledWith('[01:05] line 1\n[--:--] line 2');
  });

  it('renames speakers only while the recording is active', async () => {
    await mount();
    await expect(latest.renameSpeaker('system:S1', 'Ana')).rejects.toThrow('This recording is no longer active.');
    recordingState = { is_recording: true, recording_session_id: 's1' };
    await emit('recording-started', { recording_session_id: 's1' });
    await settleAll();
    await act(() => latest.renameSpeaker('system:S1', '  Ana '));
    expect(latest.speakerNames).toEqual({ 'system:S1': 'Ana' });
    expect(JSON.parse(localStorage.getItem('recording_speaker_names_v1:meeting-s1')!)).toEqual({ 'system:S1': 'Ana' });
  });
});
