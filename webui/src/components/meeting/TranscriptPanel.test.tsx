import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PLAY_STALL_MS, type SeekRequest } from '@/components/meeting/RecordingPlayer';
import { SEARCH_LOAD_RETRY_MS, TranscriptPanel, type TranscriptPanelProps } from '@/components/meeting/TranscriptPanel';
import type { DisplaySegment } from '@/components/transcript/TranscriptView';
import { RecordingStateProvider } from '@/contexts/RecordingStateContext';
import { newSpeakerKey, reassignTargets } from '@/lib/speakerCorrections';
import { SPEAKER_OVERRIDES_CHANGED_EVENT } from '@/services/transcriptEditService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }) }));

const seg = (i: number, over: Partial<DisplaySegment> = {}): DisplaySegment => ({
  id: `s${i}`,
  timestamp: i * 10,
  text: `Line ${i}`,
  source: 'system:S1',
  ...over,
});

// A media element whose duration the test decides, and whose play() is recorded.
const plays: number[] = [];
const loads: number[] = [];
const durations = new WeakMap<HTMLMediaElement, number>();
const times = new WeakMap<HTMLMediaElement, number>();
function fakeMedia() {
  plays.length = 0;
  Object.defineProperty(HTMLMediaElement.prototype, 'duration', {
    configurable: true,
    get(this: HTMLMediaElement) {
      return durations.get(this) ?? Number.NaN;
    },
  });
  Object.defineProperty(HTMLMediaElement.prototype, 'currentTime', {
    configurable: true,
    get(this: HTMLMediaElement) {
      return times.get(this) ?? 0;
    },
    set(this: HTMLMediaElement, v: number) {
      times.set(this, v);
    },
  });
  HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
    plays.push(this.currentTime);
    return Promise.resolve();
  };
  HTMLMediaElement.prototype.pause = () => undefined;
  loads.length = 0;
  // A load reads the metadata again (at once, as a cached file does); the place goes back to 0.
  HTMLMediaElement.prototype.load = function (this: HTMLMediaElement) {
    loads.push(this.currentTime);
    times.set(this, 0);
    if (durations.has(this)) queueMicrotask(() => this.dispatchEvent(new Event('loadedmetadata')));
  };
}
function loadMetadata(seconds: number) {
  const audio = document.querySelector('audio')!;
  durations.set(audio, seconds);
  fireEvent(audio, new Event('loadedmetadata'));
}

describe('speaker correction helpers', () => {
  it.each([
    [['system:S1', 'system:S4', 'recording:S2'], 'system:S5'],
    [[], 'system:S1'],
    [['mic', 'system'], 'system:S1'],
  ])('a new speaker after %j is %s', (keys, key) => {
    expect(newSpeakerKey(keys)).toBe(key);
  });
  it('offers mic first except to a mic run', () => {
    expect(reassignTargets(['system:S1', 'system:S2'], 'system:S1')).toEqual(['mic', 'system:S2']);
    expect(reassignTargets(['system:S1'], 'mic')).toEqual(['system:S1']);
  });
});

describe('transcript panel', { timeout: 20000 }, () => {
  let core: FakeCore;
  let names: { meeting_id: string; speaker: string; display_name: string }[];
  beforeEach(() => {
    fakeMedia();
    names = [];
    core = installFakeCore()
      .on('get_recording_state', () => ({ is_recording: false, is_paused: false, is_active: false }))
      .on('speaker_list_names', () => names)
      .on('speaker_list_keys', () => ['system:S1', 'system:S4', 'recording:S2'])
      .on('speaker_list_suggestions', () => [])
      .on('speaker_list_people', () => [])
      .on('get_meeting_audio', () => '/rec/m1/audio.mp4');
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const settle = () => act(() => flush(30));
  async function show(props: Partial<TranscriptPanelProps> = {}) {
    const base: TranscriptPanelProps = {
      meetingId: 'm1',
      segments: [seg(1), seg(2)],
      onSeek: () => undefined,
      refetchTranscripts: vi.fn(),
      ...props,
    };
    const wrap = (p: TranscriptPanelProps) => (
      <RecordingStateProvider>
        <TranscriptPanel {...p} />
      </RecordingStateProvider>
    );
    const view = render(wrap(base));
    await settle();
    return { ...view, update: (next: Partial<TranscriptPanelProps>) => view.rerender(wrap({ ...base, ...next })) };
  }

  it('applies a seek made before the metadata once it loads, and the same second again on a new request', async () => {
    const { update } = await show({ seekRequest: { requestId: 1, meetingId: 'm1', seconds: 725 } });
    expect(document.querySelector('audio')!.getAttribute('src')).toBe('/asset/%2Frec%2Fm1%2Faudio.mp4');
    expect(plays).toEqual([]);
    loadMetadata(780);
    await settle();
    expect(plays).toEqual([725]);
    expect(screen.getByLabelText('Playback time').textContent).toBe('12:05 / 13:00');
    update({ seekRequest: { requestId: 1, meetingId: 'm1', seconds: 725 } });
    await settle();
    expect(plays).toEqual([725]);
    update({ seekRequest: { requestId: 2, meetingId: 'm1', seconds: 725 } });
    await settle();
    expect(plays).toEqual([725, 725]);
    update({ seekRequest: { requestId: 3, meetingId: 'other', seconds: 5 } });
    await settle();
    update({ seekRequest: { requestId: 4, meetingId: 'm1', seconds: 9999 } });
    await settle();
    expect(plays).toEqual([725, 725, 780]);
  });

  it('starts a player again that says it plays while its time stands still, and leaves a moving one', async () => {
    const playing = new WeakSet<HTMLMediaElement>();
    const paused = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'paused')!;
    Object.defineProperty(HTMLMediaElement.prototype, 'paused', {
      configurable: true,
      get(this: HTMLMediaElement) {
        return !playing.has(this);
      },
    });
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
      playing.add(this);
      return play.call(this);
    };
    HTMLMediaElement.prototype.pause = function (this: HTMLMediaElement) {
      playing.delete(this);
    };
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await show({});
      loadMetadata(60);
      await settle();
      const audio = document.querySelector('audio')!;
      fireEvent.click(screen.getByRole('button', { name: 'Play recording' }));
      await settle();
      expect(plays).toEqual([0]);
      await act(() => vi.advanceTimersByTimeAsync(PLAY_STALL_MS));
      expect(plays).toEqual([0, 0]);
      // Time that moves is left alone.
      audio.pause();
      fireEvent.click(screen.getByRole('button', { name: 'Play recording' }));
      await settle();
      audio.currentTime = 0.4;
      await act(() => vi.advanceTimersByTimeAsync(PLAY_STALL_MS));
      expect(plays).toEqual([0, 0, 0]);
    } finally {
      vi.useRealTimers();
      Object.defineProperty(HTMLMediaElement.prototype, 'paused', paused);
    }
  });

  it('loads a player anew at its first Play and after a seek made while paused, where it stands; a resume plays as it is', async () => {
    const playing = new WeakSet<HTMLMediaElement>();
    const paused = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'paused')!;
    Object.defineProperty(HTMLMediaElement.prototype, 'paused', {
      configurable: true,
      get(this: HTMLMediaElement) {
        return !playing.has(this);
      },
    });
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
      playing.add(this);
      return play.call(this);
    };
    HTMLMediaElement.prototype.pause = function (this: HTMLMediaElement) {
      playing.delete(this);
    };
    const playFor = async (to: number) => {
      const audio = document.querySelector('audio')!;
      fireEvent.click(screen.getByRole('button', { name: 'Play recording' }));
      await settle();
      fireEvent(audio, new Event('play'));
      audio.currentTime = to;
      fireEvent(audio, new Event('timeupdate'));
      fireEvent.click(screen.getByRole('button', { name: 'Pause playback' }));
      fireEvent(audio, new Event('pause'));
      await settle();
    };
    try {
      await show({});
      loadMetadata(60);
      await settle();
      const audio = document.querySelector('audio')!;
      // Opened a while ago and never played: loaded anew, then played from the start.
      await playFor(3);
      expect([loads, plays]).toEqual([[0], [0]]);
      // Paused and resumed: played where it stands, without a load.
      await playFor(5);
      expect([loads, plays]).toEqual([[0], [0, 3]]);
      // Sought while paused: loaded anew and played at the sought place, at the chosen speed.
      fireEvent.change(screen.getByLabelText('Playback speed'), { target: { value: '1.5' } });
      audio.currentTime = 20;
      fireEvent(audio, new Event('seeking'));
      audio.playbackRate = 1;
      await playFor(22);
      expect([loads, plays, audio.playbackRate]).toEqual([[0, 20], [0, 3, 20], 1.5]);
    } finally {
      Object.defineProperty(HTMLMediaElement.prototype, 'paused', paused);
    }
  });

  it.each([
    ['AbortError', false],
    ['NotAllowedError', true],
  ])('a play() refused with %s says it could not start: %s', async (name, said) => {
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException('refused', name));
    try {
      await show({});
      loadMetadata(60);
      await settle();
      fireEvent.click(screen.getByRole('button', { name: 'Play recording' }));
      await settle();
      expect(screen.queryByText('Playback could not start. Press Play to try again.') !== null).toBe(said);
    } finally {
      HTMLMediaElement.prototype.play = play;
    }
  });

  it('seeks from a transcript line through the page, which sends the request back', async () => {
    function Page() {
      const [request, setRequest] = useState<SeekRequest | null>(null);
      return (
        <RecordingStateProvider>
          <TranscriptPanel
            meetingId="m1"
            segments={[seg(3)]}
            seekRequest={request}
            onSeek={(seconds) => setRequest((r) => ({ requestId: (r?.requestId ?? 0) + 1, meetingId: 'm1', seconds }))}
            refetchTranscripts={() => undefined}
          />
        </RecordingStateProvider>
      );
    }
    render(<Page />);
    await settle();
    loadMetadata(100);
    fireEvent.click(screen.getByRole('button', { name: 'Listen from [00:30]' }));
    fireEvent.click(screen.getByRole('button', { name: 'Listen from [00:30]' }));
    await settle();
    // Each request loads the unplayed player anew at the line; the second overtakes the first's load,
    // so it plays once, there.
    expect([loads, plays]).toEqual([[30, 30], [30]]);
  });

  it('says when there is no saved audio, and offers a retry when it cannot be opened', async () => {
    core.on('get_meeting_audio', () => null);
    await show();
    expect(screen.getByText('No saved audio is available for this meeting.')).toBeTruthy();
    cleanup();
    core.on('get_meeting_audio', () => {
      throw 'outside the recordings folder';
    });
    await show();
    expect(screen.getByText(/^Audio could not be opened safely\./)).toBeTruthy();
    core.on('get_meeting_audio', () => '/rec/a.mp4');
    fireEvent.click(screen.getByRole('button', { name: 'Retry audio' }));
    await settle();
    expect(document.querySelector('audio')).toBeTruthy();
  });

  it('searches text and speaker keys, loads every page for a search, and says when nothing matches', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const onLoadMore = vi.fn();
    const segments = [seg(1), seg(2, { source: 'recording:S2', text: 'hello' })];
    const { update } = await show({ segments, totalCount: 5, hasMore: true, onLoadMore });
    expect(screen.getByText('Loading the rest of the meeting to search it… (2 lines so far)')).toBeTruthy();
    expect(screen.getByPlaceholderText('Search loaded transcript segments')).toBeTruthy();
    expect(onLoadMore).not.toHaveBeenCalled();
    const search = screen.getByRole('searchbox');
    fireEvent.change(search, { target: { value: 's2' } });
    await settle();
    expect(onLoadMore).toHaveBeenCalledTimes(1);
    expect(screen.getByText('hello')).toBeTruthy();
    expect(screen.queryByText('Line 1')).toBeNull();
    // An ask the page passed over is repeated.
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_LOAD_RETRY_MS));
    expect(onLoadMore).toHaveBeenCalledTimes(2);
    onLoadMore.mockClear();
    update({ segments, totalCount: 5, hasMore: true, isLoadingMore: true, onLoadMore });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_LOAD_RETRY_MS * 2));
    expect(onLoadMore).toHaveBeenCalledTimes(0);
    const more = [...segments, seg(3), seg(4)];
    update({ segments: more, totalCount: 5, hasMore: true, isLoadingMore: false, onLoadMore });
    await settle();
    expect(onLoadMore).toHaveBeenCalledTimes(1);
    update({ segments: [...more, seg(5)], totalCount: 5, hasMore: false, onLoadMore });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_LOAD_RETRY_MS * 2));
    expect(onLoadMore).toHaveBeenCalledTimes(1);
    expect(screen.getByPlaceholderText('Search this transcript')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('1 of 5 loaded transcript segments match');
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No matching transcript segments')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear transcript search' }));
    expect(screen.getByRole('status').textContent).toBe('5 transcript segments');
    vi.useRealTimers();
  });

  it('marks what the search found in the shown lines, and nothing for a speaker-key match', async () => {
    await show({ segments: [seg(1, { text: 'Budget talk, um, and the budget' }), seg(2, { source: 'recording:S2', text: 'hello' })] });
    const search = screen.getByRole('searchbox');
    fireEvent.change(search, { target: { value: 'budget' } });
    await settle();
    expect([...document.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Budget', 'budget']);
    expect(screen.getByText('Budget').closest('p')!.textContent).toBe('Budget talk, and the budget');
    fireEvent.change(search, { target: { value: 's2' } });
    await settle();
    expect(screen.getByText('hello')).toBeTruthy();
    expect(document.querySelectorAll('mark')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Clear transcript search' }));
    await settle();
    expect(document.querySelectorAll('mark')).toHaveLength(0);
  });

  it('tells the page after each successful edit and reloads speakers, and not after a failed one', async () => {
    const refetch = vi.fn();
    let fail = false;
    core.on('transcript_set_text', () => {
      if (fail) throw 'the line is gone';
      return null;
    });
    core.on('transcript_set_hidden', () => null);
    await show({ refetchTranscripts: refetch });
    const heard = vi.fn();
    window.addEventListener(SPEAKER_OVERRIDES_CHANGED_EVENT, heard);
    const namesLoads = () => core.callsOf('speaker_list_names').length;
    const before = namesLoads();

    const [first] = screen.getAllByRole('button', { name: 'Edit this line' });
    fireEvent.click(first!);
    const editor = screen.getByRole('textbox', { name: 'Transcript text' });
    fireEvent.change(editor, { target: { value: 'Line one' } });
    fireEvent.keyDown(editor, { key: 'Enter', ctrlKey: true });
    await settle();
    expect(core.callsOf('transcript_set_text')).toEqual([{ meetingId: 'm1', transcriptId: 's1', text: 'Line one' }]);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(refetch).toHaveBeenCalledTimes(1);
    expect(namesLoads()).toBe(before + 1);

    fireEvent.click(screen.getAllByRole('button', { name: 'Remove this line from the transcript' })[1]!);
    await settle();
    expect(core.callsOf('transcript_set_hidden')).toEqual([{ meetingId: 'm1', transcriptIds: ['s2'], hidden: true }]);
    expect(heard).toHaveBeenCalledTimes(2);

    fail = true;
    fireEvent.click(screen.getAllByRole('button', { name: 'Edit this line' })[0]!);
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Transcript text' }), { key: 'Enter', ctrlKey: true });
    await settle();
    expect(heard).toHaveBeenCalledTimes(2);
    expect(refetch).toHaveBeenCalledTimes(2);
    window.removeEventListener(SPEAKER_OVERRIDES_CHANGED_EVENT, heard);
  });

  it('offers no text editing in the Deep view', async () => {
    await show({ isDeepActive: true });
    expect(screen.queryByRole('button', { name: 'Edit this line' })).toBeNull();
    expect(screen.getAllByRole('button', { name: 'Remove this line from the transcript' }).length).toBe(2);
  });

  it('moves a run to a new named speaker: names it first, then assigns the chosen range', async () => {
    const refetch = vi.fn();
    core.on('speaker_set_name', () => null).on('speaker_assign', () => null);
    const segments = [seg(1, { source: 'mic' }), seg(2), seg(3), seg(4), seg(5, { source: 'mic' })];
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    await show({ segments, refetchTranscripts: refetch });
    fireEvent.click(screen.getAllByRole('button', { name: 'Reassign speaker for this passage' })[2]!);
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('1 segment · 00:30–00:30 · currently Speaker 1')).toBeTruthy();
    // The passage clicked is the one marked and scrolled to in the run's list, not the run's first.
    const current = dialog.querySelector('li[aria-current="true"]');
    expect(current?.textContent).toContain(segments[2]!.text);
    expect(scrolled).toEqual([current]);
    const chips = within(dialog)
      .getAllByRole('button', { pressed: false })
      .map((b) => b.textContent);
    expect(chips).toEqual(['Me', 'Speaker 2', 'Speaker 4', '+ New speaker']);
    fireEvent.click(within(dialog).getByText('Select all 3 passages in this same-speaker run'));
    fireEvent.click(within(dialog).getAllByTitle('Start the range here')[1]!);
    fireEvent.click(within(dialog).getByText('+ New speaker'));
    const name = within(dialog).getByRole('textbox', { name: 'Name for the new speaker' });
    expect(name.getAttribute('placeholder')).toBe('Speaker 5');
    fireEvent.change(name, { target: { value: ' Dana ' } });
    // A name given here may spread to the same voice's other passages; the dialog says so first.
    expect(within(dialog).getByText(/^Identify speakers may later give Dana every unnamed passage in the same voice;/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Reassign 2' }));
    await settle();
    expect(core.calls.filter((c) => c.cmd === 'speaker_set_name' || c.cmd === 'speaker_assign')).toEqual([
      { cmd: 'speaker_set_name', args: { meetingId: 'm1', speaker: 'system:S5', displayName: 'Dana' } },
      { cmd: 'speaker_assign', args: { meetingId: 'm1', transcriptIds: ['s3', 's4'], speaker: 'system:S5' } },
    ]);
    expect(refetch).toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
    // The focus is back on the line the dialog was opened from.
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(document.activeElement?.id).toBe('segment-s3');
  });

  it('keeps the dialog open with the core error', async () => {
    core.on('speaker_assign', () => {
      throw 'Some selected passages are no longer available.';
    });
    await show();
    fireEvent.click(screen.getAllByRole('button', { name: 'Reassign speaker for this passage' })[0]!);
    await settle();
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Me'));
    fireEvent.click(screen.getByRole('button', { name: 'Reassign 1' }));
    await settle();
    expect(within(screen.getByRole('dialog')).getByText('Some selected passages are no longer available.')).toBeTruthy();
  });
});
