import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { InterruptedMeetingRecovery } from '@/components/recovery/InterruptedMeetingRecovery';
import { DELETE_CONFIRMATION, RECOVERY_DIALOG_SHOWN_KEY } from '@/components/recovery/InterruptedMeetingsDialog';
import { hashTranscript } from '@/lib/hashTranscript';
import { RECORDING_SPEAKER_NAMES_PREFIX as SPEAKER_NAMES_PREFIX } from '@/lib/recordingSpeakerNames';
import { linesFromRecords } from '@/hooks/useTranscriptRecovery';
import { recoveryStore, type RecoveryMeeting } from '@/services/recoveryStore';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { resetRecoveryDatabase } from '@/test/idb';
import { currentLocation, fakeWindowWidth, renderWithProviders } from '@/test/renderShell';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }),
}));

const FOLDER = '/recordings/Meeting 05_03_26_14_07_09';
const ID = 'meeting-session-1';

interface Library {
  meetings: Map<string, { title: string; transcripts: Record<string, unknown>[]; folderPath: unknown; speakerNames: unknown }>;
  // Folders with checkpoints; `failJoin` makes the join reject like a missing ffmpeg.
  checkpoints: Set<string>;
  failJoin: boolean;
  failCleanup: boolean;
  // What a folder holds beyond its checkpoints: a final audio.mp4 and its transcripts.json lines,
  // or what the core says of a transcripts.json it could not read.
  finalAudio: Set<string>;
  folderLines: Map<string, Record<string, unknown>[]>;
  transcriptProblems: Map<string, string>;
}

// The core's meeting and checkpoint commands as they answer.
function fakeLibrary(core: FakeCore): Library {
  const lib: Library = {
    meetings: new Map(),
    checkpoints: new Set([FOLDER]),
    failJoin: false,
    failCleanup: false,
    finalAudio: new Set(),
    folderLines: new Map(),
    transcriptProblems: new Map(),
  };
  let n = 0;
  core
    .on('is_recording', () => false)
    .on('api_get_meetings', () => [...lib.meetings].map(([id, m]) => ({ id, title: m.title })))
    .on('api_save_transcript', (args) => {
      const id = `meeting-db-${++n}`;
      lib.meetings.set(id, {
        title: args.meetingTitle as string,
        transcripts: args.transcripts as Record<string, unknown>[],
        folderPath: args.folderPath,
        speakerNames: args.speakerNames,
      });
      return { status: 'success', message: 'Transcript saved successfully', meeting_id: id };
    })
    .on('api_get_meeting_metadata', ({ meetingId }) => {
      const m = lib.meetings.get(meetingId as string);
      if (!m) throw `Meeting not found: ${meetingId}`;
      return { id: meetingId, title: m.title, created_at: '', updated_at: '', folder_path: m.folderPath };
    })
    .on('has_audio_checkpoints', ({ meetingFolder }) => lib.checkpoints.has(meetingFolder as string))
    .on('inspect_meeting_folder', ({ meetingFolder }) => {
      const folder = meetingFolder as string;
      const saved = [...lib.meetings].find(([, m]) => m.folderPath === folder);
      return {
        audio: lib.checkpoints.has(folder) ? 'checkpoints' : lib.finalAudio.has(folder) ? 'final' : 'none',
        meeting_id: saved ? saved[0] : null,
        segments: lib.folderLines.get(folder) ?? [],
        transcript_problem: lib.transcriptProblems.get(folder) ?? null,
      };
    })
    .on('recover_audio_from_checkpoints', ({ meetingFolder }) => {
      if (lib.failJoin) throw 'FFmpeg not found. Please install FFmpeg to recover audio.';
      return {
        status: 'success',
        chunk_count: 2,
        estimated_duration_seconds: 60,
        audio_file_path: `${meetingFolder}/audio.mp4`,
        message: 'Successfully recovered 2 audio chunks',
      };
    })
    .on('cleanup_checkpoints', ({ meetingFolder }) => {
      if (lib.failCleanup) throw 'Permission denied';
      lib.checkpoints.delete(meetingFolder as string);
      return null;
    });
  return lib;
}

const line = (i: number) => ({
  recording_session_id: 'session-1',
  text: `line ${i}`,
  timestamp: '14:07:1' + (i % 10),
  source: i % 2 ? 'system:S1' : 'mic',
  sequence_id: i,
  chunk_start_time: i * 2,
  is_partial: false,
  confidence: 0.9,
  audio_start_time: 60 + i * 2,
  audio_end_time: 61 + i * 2,
  duration: 1,
});

// A recording's copy as the live store leaves it, last written `ageMs` ago.
async function seed(id: string, lines: number, ageMs: number, over: Partial<RecoveryMeeting> = {}) {
  await recoveryStore.saveMeetingMetadata(
    { meetingId: id, title: `Title of ${id}`, startTime: Date.now() - 600000, lastUpdated: 0, transcriptCount: 0, savedToSQLite: false, ...over },
    { strict: true },
  );
  // Stored out of order: the recovery sorts by sequence id.
  for (let i = lines; i >= 1; i--) await recoveryStore.saveTranscript(id, line(i));
  const entry = (await recoveryStore.getMeetingMetadata(id))!;
  await recoveryStore.saveMeetingMetadata({ ...entry, lastUpdated: Date.now() - ageMs }, { strict: true });
}

// IndexedDB answers on later macrotasks: let a few of them pass.
async function settle(ticks = 15) {
  for (let i = 0; i < ticks; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 2));
      await flush();
    });
  }
}

async function mount(navigateDelayMs = 20) {
  const view = renderWithProviders(<InterruptedMeetingRecovery navigateDelayMs={navigateDelayMs} />);
  await settle();
  return view;
}

const dialog = () => screen.queryByRole('dialog');
// Clicks a button of the dialog once it is open: the dialog waits on IndexedDB, and the recovery
// on the transcript's hash, which a loaded machine can delay past any fixed number of ticks.
async function press(name: string) {
  const open = await screen.findByRole('dialog', {}, { timeout: 10000 });
  const target = within(open).getByRole('button', { name });
  await act(async () => fireEvent.click(target));
}
const until = (check: () => void | Promise<void>) => waitFor(check, { timeout: 10000 });

describe('interrupted-meeting recovery', { timeout: 30000 }, () => {
  let core: FakeCore;
  let lib: Library;

  beforeEach(async () => {
    await resetRecoveryDatabase();
    window.sessionStorage.clear();
    window.localStorage.clear();
    for (const fn of [toast.success, toast.error, toast.warning]) vi.mocked(fn).mockClear();
    core = installFakeCore();
    lib = fakeLibrary(core);
    fakeWindowWidth(1400);
  });

  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it('offers unsaved copies older than two seconds once per session, with audio where checkpoints exist', async () => {
    await seed(ID, 12, 5 * 60000, { folderPath: FOLDER });
    await seed('meeting-gone-audio', 1, 60000, { folderPath: '/recordings/no-checkpoints' });
    await seed('meeting-saved', 2, 60000, { savedToSQLite: true });
    await seed('meeting-just-written', 3, 1000);
    // The clock stops here, so a slow machine cannot age the copy written a second ago past the rule.
    vi.spyOn(Date, 'now').mockReturnValue(Date.now());
    await mount();

    const d = await screen.findByRole('dialog', {}, { timeout: 10000 });
    expect(within(d).getByText('Recover Interrupted Meetings')).toBeTruthy();
    expect(
      within(d).getByText('We found 2 meetings that were interrupted. Select a meeting to preview and recover it.'),
    ).toBeTruthy();
    expect(window.sessionStorage.getItem(RECOVERY_DIALOG_SHOWN_KEY)).toBe('true');
    const list = within(within(d).getByRole('region', { name: 'Interrupted Meetings' }));
    const rows = list.getAllByRole('button');
    // Newest first; the copy written a second ago belongs to a recording that may still run.
    expect(rows.map((r) => r.textContent)).toEqual([
      'Title of meeting-gone-audio1 minute ago1 transcript',
      `Title of ${ID}5 minutes ago12 transcripts`,
    ]);
    expect(within(rows[0]!).getByTitle('No audio')).toBeTruthy();
    expect(within(rows[1]!).getByTitle('Audio available')).toBeTruthy();

    // The newest is previewed at once; another is previewed when selected.
    expect(within(d).getByText('Showing first 1 transcript segments (of 1 total)')).toBeTruthy();
    fireEvent.click(rows[1]!);
    await until(() =>
      expect(within(screen.getByTestId('recovery-preview')).getByText('Showing first 10 transcript segments (of 12 total)')).toBeTruthy(),
    );
    const preview = within(screen.getByTestId('recovery-preview'));
    expect(d.querySelectorAll('.qv-preview-line')[0]!.textContent).toBe('[01:02] line 1');
    expect(d.querySelectorAll('.qv-preview-line')).toHaveLength(10);
    expect(preview.getByText('... and 2 more transcripts')).toBeTruthy();

    // The same web view session does not open it by itself again.
    cleanup();
    await mount();
    expect(dialog()).toBeNull();
  });

  it('says when a folder\'s transcript file is damaged, with the copy the core kept', async () => {
    await seed(ID, 2, 5 * 60000, { folderPath: FOLDER });
    const problem = `The transcript file of this recording (${FOLDER}/transcripts.json) is damaged, so none of its lines could be read. A copy of it was kept at ${FOLDER}/transcripts.json.damaged-1.`;
    lib.transcriptProblems.set(FOLDER, problem);
    await mount();
    await screen.findByRole('dialog', {}, { timeout: 10000 });
    await until(() =>
      expect(toast.warning).toHaveBeenCalledWith(
        'A transcript file is damaged',
        expect.objectContaining({ description: problem, duration: Infinity }),
      ),
    );
  });

  it('offers nothing while the core still records', async () => {
    await seed(ID, 2, 60000, { folderPath: FOLDER });
    core.on('is_recording', () => true);
    await mount();
    expect(dialog()).toBeNull();
    expect(core.callsOf('has_audio_checkpoints')).toEqual([]);
  });

  it('rebuilds a meeting with its audio, deletes the checkpoints and opens it', async () => {
    await seed(ID, 3, 60000, { folderPath: FOLDER });
    window.localStorage.setItem(SPEAKER_NAMES_PREFIX + ID, JSON.stringify({ 'system:S1': 'Dana' }));
    await mount();
    await press('Recover');
    await until(() => expect(toast.success).toHaveBeenCalled());

    expect(core.callsOf('recover_audio_from_checkpoints')).toEqual([{ meetingFolder: FOLDER, sampleRate: 48000 }]);
    const [saved] = [...lib.meetings.values()];
    expect(lib.meetings.size).toBe(1);
    expect(saved!.title).toBe(`Title of ${ID}`);
    expect(saved!.folderPath).toBe(FOLDER);
    expect(saved!.speakerNames).toEqual({ 'system:S1': 'Dana' });
    expect(saved!.transcripts.map((t) => [t.text, t.sequence_id, t.speaker])).toEqual([
      ['line 1', 1, 'system:S1'],
      ['line 2', 2, 'mic'],
      ['line 3', 3, 'system:S1'],
    ]);
    expect(core.callsOf('cleanup_checkpoints')).toEqual([{ meetingFolder: FOLDER }]);
    expect((await recoveryStore.getMeetingMetadata(ID))!.savedToSQLite).toBe(true);
    expect(window.localStorage.getItem(SPEAKER_NAMES_PREFIX + ID)).toBeNull();
    expect(window.sessionStorage.getItem(RECOVERY_DIALOG_SHOWN_KEY)).toBeNull();
    expect(toast.success).toHaveBeenCalledWith(
      'Meeting recovered successfully!',
      expect.objectContaining({ description: 'Transcripts and audio recovered', duration: 10000 }),
    );
    expect(dialog()).toBeNull();
    await act(() => new Promise((r) => setTimeout(r, 40)));
    expect(currentLocation).toBe('/meeting-details?id=meeting-db-1');
  });

  it('keeps the focus on Recover while the recovery runs, the press refused until it ends', async () => {
    await seed(ID, 3, 60000, { folderPath: FOLDER });
    let joined: (value: unknown) => void = () => {};
    core.on('recover_audio_from_checkpoints', () => new Promise((resolve) => (joined = resolve)));
    await mount();
    const open = await screen.findByRole('dialog', {}, { timeout: 10000 });
    const recover = within(open).getByRole('button', { name: 'Recover' });
    act(() => recover.focus());
    await act(async () => fireEvent.click(recover));
    await until(() => expect(core.callsOf('recover_audio_from_checkpoints')).toHaveLength(1));
    const busy = within(open).getByRole('button', { name: 'Recovering...' });
    expect(busy.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(busy);
    // Neither a second press nor Cancel acts while it runs.
    await act(async () => fireEvent.click(busy));
    await act(async () => fireEvent.click(within(open).getByRole('button', { name: 'Cancel' })));
    expect(dialog()).not.toBeNull();
    await act(async () => joined({ status: 'success', chunk_count: 2, estimated_duration_seconds: 60, audio_file_path: `${FOLDER}/audio.mp4`, message: '' }));
    await until(() => expect(dialog()).toBeNull());
    expect(core.callsOf('recover_audio_from_checkpoints')).toHaveLength(1);
    expect(lib.meetings.size).toBe(1);
  });

  // The folder a quit leaves: final audio.mp4, its lines in transcripts.json, no checkpoints; the
  // page's own copy may hold none of its lines.
  it('counts what a folder holds and recovers a meeting whose copy has no lines', async () => {
    lib.checkpoints.clear();
    lib.finalAudio.add(FOLDER);
    lib.folderLines.set(FOLDER, [
      { id: 'seg_0', text: 'first words', display_time: '14:07:09', sequence_id: 0, source: 'mic', audio_start_time: 0.4, audio_end_time: 2.1, duration: 1.7, confidence: 0.9 },
      { id: 'seg_1', text: 'an answer', display_time: '14:07:12', sequence_id: 1, source: 'system', audio_start_time: 3, audio_end_time: 5, duration: 2, confidence: 0.8 },
    ]);
    await seed(ID, 0, 5 * 60000, { folderPath: FOLDER });
    await seed('meeting-empty', 0, 2 * 60000, { folderPath: '/recordings/empty' });
    await mount();

    const d = await screen.findByRole('dialog', {}, { timeout: 10000 });
    const rows = within(within(d).getByRole('region', { name: 'Interrupted Meetings' })).getAllByRole('button');
    expect(rows.map((r) => r.textContent)).toEqual([
      'Title of meeting-empty2 minutes ago0 transcripts',
      `Title of ${ID}5 minutes ago2 transcripts`,
    ]);
    expect(within(rows[0]!).getByTitle('No audio')).toBeTruthy();
    expect(within(rows[1]!).getByTitle('Audio available')).toBeTruthy();
    fireEvent.click(rows[1]!);
    await until(() => expect(d.querySelectorAll('.qv-preview-line')[0]?.textContent).toBe('[00:00] first words'));

    await press('Recover');
    await until(() => expect(toast.success).toHaveBeenCalled());
    const [saved] = [...lib.meetings.values()];
    expect(lib.meetings.size).toBe(1);
    expect(saved!.folderPath).toBe(FOLDER);
    expect(saved!.transcripts.map((t) => [t.text, t.timestamp, t.speaker, t.audio_start_time])).toEqual([
      ['first words', '14:07:09', 'mic', 0.4],
      ['an answer', '14:07:12', 'system', 3],
    ]);
    expect(toast.success).toHaveBeenCalledWith(
      'Meeting recovered successfully!',
      expect.objectContaining({ description: 'Transcripts and audio recovered' }),
    );
    expect((await recoveryStore.getMeetingMetadata(ID))!.savedToSQLite).toBe(true);
  });

  it('recovers the audio of a folder without any line as a meeting to transcribe later', async () => {
    lib.checkpoints.clear();
    lib.finalAudio.add(FOLDER);
    await seed(ID, 0, 60000, { folderPath: FOLDER });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await mount();
    await press('Recover');
    await until(() => expect(toast.success).toHaveBeenCalled());
    expect([...lib.meetings.values()].map((m) => [m.folderPath, m.transcripts.length])).toEqual([[FOLDER, 0]]);
    expect(alert).not.toHaveBeenCalled();
  });

  // A quit during the recording saved the meeting in the core: the copy is not offered again, or,
  // with audio still to join, is recovered into that same meeting.
  it.each([
    { audio: 'final', offered: false },
    { audio: 'checkpoints', offered: true },
  ])('reuses the meeting a quit saved (audio $audio)', async ({ audio, offered }) => {
    if (audio === 'final') {
      lib.checkpoints.clear();
      lib.finalAudio.add(FOLDER);
    }
    lib.meetings.set('meeting-quit', { title: 'Quit', transcripts: [], folderPath: FOLDER, speakerNames: {} });
    await seed(ID, 2, 60000, { folderPath: FOLDER });
    await mount();
    if (!offered) {
      await until(async () => expect((await recoveryStore.getMeetingMetadata(ID))!.savedToSQLite).toBe(true));
      expect(dialog()).toBeNull();
      expect(lib.meetings.size).toBe(1);
      return;
    }
    await press('Recover');
    await until(() => expect(toast.success).toHaveBeenCalled());
    expect([...lib.meetings.keys()]).toEqual(['meeting-quit']);
    expect(core.callsOf('cleanup_checkpoints')).toEqual([{ meetingFolder: FOLDER }]);
    expect((await recoveryStore.getMeetingMetadata(ID))!.recoveredMeetingId).toBe('meeting-quit');
  });

  it('keeps a failed audio join pending and retries without a second meeting', async () => {
    await seed(ID, 2, 60000, { folderPath: FOLDER });
    lib.failJoin = true;
    await mount();
    await press('Recover');
    await until(() => expect(toast.warning).toHaveBeenCalled());

    expect(toast.warning).toHaveBeenCalledWith('Transcript saved; audio recovery still needs attention', {
      description:
        'The recovery copy and audio checkpoints have been retained. You can retry recovery without creating another meeting.',
    });
    expect(dialog()).not.toBeNull();
    expect(core.callsOf('cleanup_checkpoints')).toEqual([]);
    const entry = (await recoveryStore.getMeetingMetadata(ID))!;
    expect(entry.savedToSQLite).toBe(false);
    expect(entry.recoveredMeetingId).toBe('meeting-db-1');
    expect(entry.recoveredTranscriptHash).toBe(
      await hashTranscript(linesFromRecords(await recoveryStore.getTranscripts(ID))),
    );

    // Retry: the earlier meeting is verified and reused; this time the audio joins.
    lib.failJoin = false;
    await press('Recover');
    await until(async () => expect((await recoveryStore.getMeetingMetadata(ID))!.savedToSQLite).toBe(true));
    expect(lib.meetings.size).toBe(1);
    expect(core.callsOf('api_get_meeting_metadata')).toEqual([{ meetingId: 'meeting-db-1' }]);
    expect(core.callsOf('cleanup_checkpoints')).toEqual([{ meetingFolder: FOLDER }]);
  });

  it('settles the earlier meeting by what the core says of it', async () => {
    const cases: {
      name: string;
      earlier: 'kept' | 'deleted' | 'other-id' | 'unreadable';
      sameHash: boolean;
      meetings: number;
      outcome: 'done' | 'review' | 'failed';
      failure?: string;
    }[] = [
      { name: 'deleted since: a new meeting replaces it', earlier: 'deleted', sameHash: false, meetings: 1, outcome: 'done' },
      { name: 'kept and matching: reused', earlier: 'kept', sameHash: true, meetings: 1, outcome: 'done' },
      { name: 'kept but changed: review', earlier: 'kept', sameHash: false, meetings: 1, outcome: 'review' },
      {
        name: 'answers for another id',
        earlier: 'other-id',
        sameHash: true,
        meetings: 1,
        outcome: 'failed',
        failure: 'Saved meeting could not be verified. Recovery data has been retained.',
      },
      { name: 'database error', earlier: 'unreadable', sameHash: true, meetings: 1, outcome: 'failed', failure: 'Failed to retrieve meeting metadata: disk I/O error' },
    ];
    for (const c of cases) {
      cleanup();
      await resetRecoveryDatabase();
      window.sessionStorage.clear();
      vi.mocked(toast.error).mockClear();
      lib.meetings.clear();
      lib.checkpoints = new Set([FOLDER]);
      if (c.earlier !== 'deleted') lib.meetings.set('meeting-earlier', { title: 'Earlier', transcripts: [], folderPath: FOLDER, speakerNames: {} });
      core.on('api_get_meeting_metadata', ({ meetingId }) => {
        if (c.earlier === 'deleted') throw `Meeting not found: ${meetingId}`;
        if (c.earlier === 'unreadable') throw 'Failed to retrieve meeting metadata: disk I/O error';
        return { id: c.earlier === 'other-id' ? 'meeting-other' : meetingId, title: 'Earlier' };
      });
      await seed(ID, 2, 60000, { folderPath: FOLDER });
      const hash = await hashTranscript(linesFromRecords(await recoveryStore.getTranscripts(ID)));
      const entry = (await recoveryStore.getMeetingMetadata(ID))!;
      await recoveryStore.saveMeetingMetadata(
        { ...entry, recoveredMeetingId: 'meeting-earlier', recoveredTranscriptHash: c.sameHash ? hash : 'stale' },
        { strict: true },
      );
      const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
      await mount();
      await press('Recover');
      // The recovery ends on IndexedDB answers a loaded machine can delay: wait for its outcome.
      await waitFor(async () => {
        const after = (await recoveryStore.getMeetingMetadata(ID))!;
        expect(lib.meetings.size, c.name).toBe(c.meetings);
        if (c.outcome === 'done') {
          expect(after.savedToSQLite, c.name).toBe(true);
          expect(core.callsOf('cleanup_checkpoints').length, c.name).toBeGreaterThan(0);
        } else {
          expect(after.savedToSQLite, c.name).toBe(false);
          expect(lib.checkpoints.has(FOLDER), c.name).toBe(true);
        }
        if (c.outcome === 'review') {
          expect(toast.warning, c.name).toHaveBeenCalledWith('Additional transcript changes need review', expect.anything());
          expect(after.recoveredTranscriptHash, c.name).toBe('stale');
        }
        if (c.outcome === 'failed') {
          expect(toast.error, c.name).toHaveBeenCalledWith('Failed to recover meeting', { description: c.failure });
          expect(alert, c.name).toHaveBeenCalledWith('Failed to recover meeting. Please try again.');
          expect(after.recoveredMeetingId, c.name).toBe('meeting-earlier');
        }
      }, { timeout: 10000 });
      alert.mockRestore();
      core.calls.length = 0;
    }
  });

  it('keeps the copy when the checkpoints could not be deleted', async () => {
    await seed(ID, 1, 60000, { folderPath: FOLDER });
    lib.failCleanup = true;
    await mount();
    await press('Recover');
    await until(() => expect(toast.warning).toHaveBeenCalled());
    expect(lib.meetings.size).toBe(1);
    expect((await recoveryStore.getMeetingMetadata(ID))!.savedToSQLite).toBe(false);
    expect(toast.warning).toHaveBeenCalledWith('Transcript saved; audio recovery still needs attention', expect.anything());
    expect(dialog()).not.toBeNull();
  });

  it('recovers a copy without a folder as transcript only', async () => {
    await seed(ID, 1, 60000);
    await mount();
    await press('Recover');
    await until(() => expect(toast.success).toHaveBeenCalled());
    expect(core.callsOf('recover_audio_from_checkpoints')).toEqual([]);
    expect([...lib.meetings.values()][0]!.folderPath).toBeNull();
    expect(toast.success).toHaveBeenCalledWith(
      'Meeting recovered successfully!',
      expect.objectContaining({ description: 'Transcripts recovered (no audio available)' }),
    );
  });

  it('deletes a copy only after confirmation and says when that failed', async () => {
    await seed(ID, 2, 60000, { folderPath: FOLDER });
    await seed('meeting-other', 1, 120000);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await mount();
    await press('Delete');
    expect(confirm).toHaveBeenCalledWith(DELETE_CONFIRMATION);
    expect(await recoveryStore.getMeetingMetadata(ID)).not.toBeNull();

    confirm.mockReturnValue(true);
    await press('Delete');
    await until(async () => expect(await recoveryStore.getMeetingMetadata(ID)).toBeNull());
    expect(await recoveryStore.getTranscripts(ID)).toEqual([]);
    // The next entry is selected in its place.
    await until(() => {
      expect(within(screen.getByRole('dialog')).getByText('We found 1 meeting that was interrupted. Select a meeting to preview and recover it.')).toBeTruthy();
      expect(within(screen.getByTestId('recovery-preview')).getByText('[01:02] line 1')).toBeTruthy();
    });

    vi.spyOn(recoveryStore, 'deleteMeeting').mockRejectedValue(new Error('Recovery deletion transaction aborted'));
    await press('Delete');
    await until(() => expect(alert).toHaveBeenCalledWith('Failed to delete meeting. Please try again.'));
    expect(await recoveryStore.getMeetingMetadata('meeting-other')).not.toBeNull();
  });
});
