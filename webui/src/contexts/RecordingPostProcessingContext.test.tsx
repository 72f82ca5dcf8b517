import 'fake-indexeddb/auto';
import { act, cleanup } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUDIO_UNFINISHED_WARNING,
  TRANSCRIPTION_UNFINISHED_WARNING,
  useRecordingPostProcessing,
  type RecordingPostProcessingValue,
} from '@/contexts/RecordingPostProcessingContext';
import { RecordingStatus, useRecordingState, type RecordingStateContextValue } from '@/contexts/RecordingStateContext';
import { CURRENT_MEETING_ID_KEY, useTranscripts, type TranscriptContextValue } from '@/contexts/TranscriptContext';
import { hashTranscript } from '@/lib/hashTranscript';
import { recoveryStore } from '@/services/recoveryStore';
import type { TranscriptLine, TranscriptUpdate } from '@/services/transcriptService';
import { transcriptUpdate } from '@/test/transcriptUpdate';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';
import { resetRecoveryDatabase, settle, stepUntil, useFakePageTimers } from '@/test/idb';
import { currentLocation, fakeWindowWidth, renderWithProviders } from '@/test/renderShell';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

let post: RecordingPostProcessingValue;
let store: TranscriptContextValue;
let state: RecordingStateContextValue;
function Probe() {
  post = useRecordingPostProcessing();
  store = useTranscripts();
  state = useRecordingState();
  return null;
}

const update = (sequence_id: number, over: Partial<TranscriptUpdate> = {}): TranscriptUpdate =>
  transcriptUpdate(sequence_id, {
    timestamp: '10:00:0' + sequence_id,
    source: sequence_id === 2 ? 'mic' : 'system:S1',
    ...over,
  });

const stopped = (persistence: unknown = { status: 'saved' }) => ({
  message: 'Recording stopped - frontend will save after all transcripts received',
  recording_session_id: 's1',
  folder_path: '/rec/Design review',
  meeting_name: 'Design review',
  persistence,
  translation_drain_completed: true,
});

describe('recording post-processing', () => {
  let core: FakeCore;
  let saves: Record<string, unknown>[];

  beforeEach(async () => {
    useFakePageTimers();
    await resetRecoveryDatabase();
    sessionStorage.clear();
    localStorage.clear();
    fakeWindowWidth(1200);
    for (const fn of [toast.success, toast.warning, toast.error]) vi.mocked(fn).mockClear();
    core = installFakeCore();
    saves = [];
    core.on('get_recording_state', () => ({ is_recording: false, is_paused: false, is_active: false }));
    core.on('get_recording_meeting_name', () => 'Design review');
    core.on('get_meeting_folder_path', () => null);
    core.on('get_transcript_history', () => []);
    core.on('get_transcription_status', () => ({ chunks_in_queue: 0, is_processing: false, last_activity_ms: 0 }));
    core.on('api_get_meetings', () => []);
    core.on('api_detect_transcript_summary_language', () => ({ language: null, reason: 'too short' }));
    core.on('api_save_transcript', (args) => {
      saves.push(args);
      return { status: 'success', message: 'Transcript saved successfully', meeting_id: `meeting-db-${saves.length}` };
    });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const emit = (event: string, payload?: unknown) => act(async () => core.emit(event, payload));
  const until = (done: () => boolean) => act(() => stepUntil(done));
  // Moves the fake clock in small steps and lets IndexedDB work in between.
  const run = async (ms: number) => {
    for (let t = 0; t < ms; t += 50) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(50);
        await settle(10);
      });
    }
  };

  async function recordTwoLines() {
    renderWithProviders(<Probe />);
    await act(() => settle());
    await emit('recording-started', { recording_session_id: 's1' });
    await act(() => settle());
    localStorage.setItem('recording_speaker_names_v1:meeting-s1', JSON.stringify({ 'system:S1': 'Ana' }));
    await emit('transcript-update', update(1));
    await emit('transcript-update', update(2));
    await emit('translation-result', {
      recording_session_id: 's1',
      segment_id: 1,
      segment_ids: [1, 2],
      source: 'system:S1',
      original: 'line 1 line 2',
      translated: 'ligne 1 ligne 2',
      target_lang: null,
      tts_voice: null,
      number_warning: false,
    });
    await run(50);
  }

  const orders: [string, [string, number][]][] = [
    ['stop event, then completion, each twice', [['stopped', 0], ['complete', 0], ['stopped', 100], ['complete', 200]]],
    ['completion first, stop event well after the one-second wait', [['complete', 0], ['stopped', 1500]]],
    ['stop button and tray completion, then the stop event', [['button', 0], ['complete', 200], ['stopped', 300]]],
  ];
  it.each(orders)('saves the meeting once, late lines included: %s', async (_name, steps) => {
    await recordTwoLines();
    let late = false;
    for (const [event, wait] of steps) {
      await run(wait);
      if (event === 'stopped') await emit('recording-stopped', stopped());
      else if (event === 'button') await act(async () => void post.handleRecordingStop());
      else await emit('recording-stop-complete', true);
      if (!late) {
        // Published after the first stop signal, before the save.
        await emit('transcript-update', update(3));
        late = true;
      }
    }
    // Waits 4 s for late lines, 0.5 s after the flush and 2 s before the move to the meeting.
    await until(() => currentLocation !== '/');
    await run(1000);

    expect(saves).toHaveLength(1);
    const saved = saves[0]!;
    expect(saved).toMatchObject({
      meetingTitle: 'Design review',
      folderPath: '/rec/Design review',
      speakerNames: { 'system:S1': 'Ana' },
    });
    const lines = saved.transcripts as TranscriptLine[];
    expect(lines.map((l) => l.sequence_id)).toEqual([1, 2, 3]);
    // The first line carries the translation of both; the continued line carries none.
    expect(lines[0]?.translation).toEqual({ text: 'ligne 1 ligne 2', targetLang: 'fr', numberWarning: false });
    expect(lines[1]).not.toHaveProperty('translation');

    expect(toast.success).toHaveBeenCalledWith(
      'Recording saved successfully!',
      expect.objectContaining({ description: '3 transcript segments saved.', duration: 10000 }),
    );
    expect(toast.warning).not.toHaveBeenCalled();
    expect((await recoveryStore.getMeetingMetadata('meeting-s1'))?.savedToSQLite).toBe(true);
    expect(sessionStorage.getItem(CURRENT_MEETING_ID_KEY)).toBeNull();
    expect(localStorage.getItem('recording_speaker_names_v1:meeting-s1')).toBeNull();
    expect(currentLocation).toBe('/meeting-details?id=meeting-db-1&source=recording');
    // On the meeting it links to, the toast would only cover the player.
    expect(toast.dismiss).toHaveBeenCalledWith('recording-saved-meeting-db-1');
    expect(store.transcripts).toEqual([]);
    expect(state.status).toBe(RecordingStatus.IDLE);
  });

  it.each([
    [{ status: 'failed', code: 'TRANSCRIPTION_INCOMPLETE', recoverable: true, message: 'x' }, TRANSCRIPTION_UNFINISHED_WARNING],
    [{ status: 'failed', code: 'AUDIO_SAVE_TIMEOUT', recoverable: true, message: 'x' }, AUDIO_UNFINISHED_WARNING],
  ])('saves what exists but keeps the recovery data when persistence failed (%o)', async (persistence, warning) => {
    await recordTwoLines();
    await emit('recording-stopped', stopped(persistence));
    await emit('recording-stop-complete', true);
    await until(() => currentLocation !== '/');

    expect(saves).toHaveLength(1);
    expect(toast.warning).toHaveBeenCalledWith(
      'Recording stopped — recovery needs attention',
      expect.objectContaining({ description: warning, duration: 10000 }),
    );
    expect(toast.success).not.toHaveBeenCalledWith('Recording saved successfully!', expect.anything());
    const entry = await recoveryStore.getMeetingMetadata('meeting-s1');
    expect(entry).toMatchObject({ savedToSQLite: false, recoveredMeetingId: 'meeting-db-1' });
    expect(entry?.recoveredTranscriptHash).toBe(await hashTranscript(saves[0]!.transcripts as TranscriptLine[]));
    expect(await recoveryStore.getTranscripts('meeting-s1')).toHaveLength(2);
    expect(sessionStorage.getItem(CURRENT_MEETING_ID_KEY)).toBe('meeting-s1');
    expect(localStorage.getItem('recording_speaker_names_v1:meeting-s1')).not.toBeNull();
  });

  it('leaves the recovery data untouched and says so when the save fails', async () => {
    core.on('api_save_transcript', () => {
      throw 'Failed to save transcript: disk full';
    });
    await recordTwoLines();
    await emit('recording-stopped', stopped());
    await emit('recording-stop-complete', true);
    await until(() => state.status === RecordingStatus.ERROR);
    await run(3000);
    expect(state.status).toBe(RecordingStatus.ERROR);
    expect(toast.error).toHaveBeenCalledWith('Failed to save meeting', { description: 'Unknown error' });
    expect((await recoveryStore.getMeetingMetadata('meeting-s1'))?.savedToSQLite).toBe(false);
    expect(currentLocation).toBe('/');
  });

  it('abandons the run when a new recording starts during the wait for late lines', async () => {
    await recordTwoLines();
    await emit('recording-stopped', stopped());
    await emit('recording-stop-complete', true);
    await run(1000);
    await emit('recording-started', { recording_session_id: 's2' });
    await run(8000);
    expect(saves).toHaveLength(0);
    expect(state.status).toBe(RecordingStatus.RECORDING);
  });

  it('points to recovery when a stop brings no details and no recording is known', async () => {
    renderWithProviders(<Probe />);
    await act(() => settle());
    await emit('recording-stop-complete', true);
    await run(1100);
    expect(saves).toHaveLength(0);
    expect(state.status).toBe(RecordingStatus.ERROR);
    expect(toast.error).toHaveBeenCalledWith('Recording details are not available', expect.anything());
  });

  it.each([
    ['Command speaker_identify_recording not found', null],
    ['Meeting has no saved audio', null],
    ['Diarization helper crashed', 'Speakers were not identified automatically'],
  ])('reports speaker identification failures only when they matter: %s', async (failure, toastTitle) => {
    core.on('speaker_identify_recording', () => {
      throw failure;
    });
    await recordTwoLines();
    await emit('recording-stopped', stopped());
    await emit('recording-stop-complete', true);
    await until(() => currentLocation !== '/');
    expect(core.callsOf('speaker_identify_recording')).toEqual([{ meetingId: 'meeting-db-1' }]);
    if (toastTitle) expect(toast.warning).toHaveBeenCalledWith(toastTitle, { description: failure });
    else expect(toast.warning).not.toHaveBeenCalled();
  });
});
