import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TranscriptView, type DisplaySegment, type TranscriptViewProps } from '@/components/transcript/TranscriptView';
import { RecordingStateProvider } from '@/contexts/RecordingStateContext';
import { SpeakerMemoryContext, type SpeakerMemoryContextValue } from '@/contexts/SpeakerMemoryContext';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }) }));

const seg = (i: number, over: Partial<DisplaySegment> = {}): DisplaySegment => ({
  id: `s${i}`,
  timestamp: i,
  text: `line ${i}`,
  source: 'system:S1',
  ...over,
});

describe('transcript view', () => {
  let core: FakeCore;
  beforeEach(() => {
    vi.useFakeTimers();
    core = installFakeCore();
    core.on('get_recording_state', () => ({ is_recording: false, is_paused: false, is_active: false }));
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  async function show(props: Partial<TranscriptViewProps>, memory?: SpeakerMemoryContextValue) {
    const wrap = (node: ReactNode) => (
      <RecordingStateProvider>
        {memory ? <SpeakerMemoryContext.Provider value={memory}>{node}</SpeakerMemoryContext.Provider> : node}
      </RecordingStateProvider>
    );
    const view = render(wrap(<TranscriptView segments={[]} {...props} />));
    await act(() => flush(20));
    return { ...view, update: (next: Partial<TranscriptViewProps>) => view.rerender(wrap(<TranscriptView segments={[]} {...next} />)) };
  }

  it('renders transcript text, translations and speaker names as text, never as markup', async () => {
    const markup = '<img src=x onerror="window.pwned=1"><b>bold</b>';
    const { container } = await show({
      segments: [seg(1, { text: markup, translation: { text: '<i>t</i>', targetLang: 'fr', numberWarning: true } })],
      speakerNames: { 'system:S1': '<script>alert(1)</script>' },
      onRenameSpeaker: vi.fn(),
    });
    expect(container.querySelector('img, b, i, script')).toBeNull();
    expect(screen.getByText(markup)).toBeTruthy();
    expect(screen.getByText('<i>t</i>')).toBeTruthy();
    expect(screen.getByText('FR')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Rename <script>alert(1)</script>' })).toBeTruthy();
    expect(screen.getByLabelText('Numbers in this translation could not be verified against the original')).toBeTruthy();
  });

  it('labels speakers by key and lets only numbered speakers be renamed', async () => {
    localStorage.setItem('speaker_display_name', 'Dana');
    const onRenameSpeaker = vi.fn(async () => undefined);
    await show({
      segments: [
        seg(1, { source: 'system:S3' }),
        seg(2, { source: 'mic' }),
        seg(3, { source: 'mixed' }),
        seg(4, { source: 'speaker_1' }),
      ],
      onRenameSpeaker,
    });
    const speaker = screen.getByRole('button', { name: 'Rename Speaker 3' }) as HTMLButtonElement;
    expect(speaker.disabled).toBe(false);
    expect((screen.getByRole('button', { name: 'Rename Dana' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Rename Unknown' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByRole('button', { name: /^Rename / })).toHaveLength(3);

    fireEvent.click(speaker);
    const input = screen.getByRole('textbox', { name: 'Rename speaker' }) as HTMLInputElement;
    expect(input.value).toBe('Speaker 3');
    fireEvent.change(input, { target: { value: 'Ana' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(() => flush());
    expect(onRenameSpeaker).toHaveBeenCalledWith('system:S3', 'Ana');
    expect(screen.queryByRole('textbox', { name: 'Rename speaker' })).toBeNull();
    localStorage.clear();
  });

  it('keeps the editor open with the error when a rename fails', async () => {
    await show({
      segments: [seg(1)],
      onRenameSpeaker: async () => {
        throw new Error('disk full');
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Rename Speaker 1' }));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Rename speaker' }), { key: 'Enter' });
    await act(() => flush());
    expect(screen.getByRole('alert').textContent).toBe('disk full');
    expect(screen.getByRole('textbox', { name: 'Rename speaker' })).toBeTruthy();
  });

  it('offers a voice guess for an unnamed speaker and answers it', async () => {
    const suggestion = { speaker: 'system:S1', person_id: 'p1', display_name: 'Ana', is_me: false };
    const memory: SpeakerMemoryContextValue = {
      suggestions: [suggestion],
      people: [{ id: 'p1', display_name: 'Ana', is_me: false, voiceprints: 2 }],
      accept: vi.fn(async () => undefined),
      answer: vi.fn(async () => undefined),
      forget: vi.fn(async () => undefined),
    };
    const { update } = await show({ segments: [seg(1), seg(2, { source: 'system:S2' })], onRenameSpeaker: vi.fn() }, memory);
    expect(screen.getAllByRole('button', { name: 'Is this Ana?' })).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Is this Ana?' }));
    fireEvent.click(screen.getByRole('button', { name: 'Yes, Ana' }));
    await act(() => flush());
    expect(memory.accept).toHaveBeenCalledWith(suggestion);

    fireEvent.click(screen.getByRole('button', { name: 'Is this Ana?' }));
    fireEvent.click(screen.getByRole('button', { name: 'Someone else' }));
    await act(() => flush());
    expect(memory.answer).toHaveBeenCalledWith(suggestion, 'rejected');
    const input = screen.getByRole('textbox', { name: 'Rename speaker' }) as HTMLInputElement;
    expect(input.value).toBe('');
    // An exact known name with voice samples can be forgotten, after a confirmation.
    fireEvent.change(input, { target: { value: 'ana' } });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    fireEvent.click(screen.getByRole('button', { name: 'Forget this voice' }));
    expect(memory.forget).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Forget this voice' }));
    await act(() => flush());
    expect(confirm).toHaveBeenLastCalledWith("Forget Ana's voice? Names already typed in meetings stay.");
    expect(memory.forget).toHaveBeenCalledWith(memory.people[0]);

    // A named speaker never shows a guess.
    update({ segments: [seg(1)], onRenameSpeaker: vi.fn(), speakerNames: { 'system:S1': 'Bob' } });
    expect(screen.queryByRole('button', { name: 'Is this Ana?' })).toBeNull();
  });

  it('edits, removes and seeks only where the page supplies the operation', async () => {
    const onEditText = vi.fn(async () => undefined);
    const onSeekRecording = vi.fn();
    const onHideSegment = vi.fn();
    const { update } = await show({ segments: [seg(65, { text: 'um hello' })], onEditText, onSeekRecording, onHideSegment });
    expect(screen.getByText('hello')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Listen from [01:05]' }));
    expect(onSeekRecording).toHaveBeenCalledWith(65);
    fireEvent.click(screen.getByRole('button', { name: 'Edit this line' }));
    const editor = screen.getByRole('textbox', { name: 'Transcript text' }) as HTMLTextAreaElement;
    expect(editor.value).toBe('um hello');
    expect(screen.queryByRole('button', { name: 'Remove this line from the transcript' })).toBeNull();
    fireEvent.change(editor, { target: { value: 'hello there' } });
    fireEvent.keyDown(editor, { key: 'Enter', ctrlKey: true });
    await act(() => flush());
    expect(onEditText).toHaveBeenCalledWith('s65', 'hello there');
    fireEvent.click(screen.getByRole('button', { name: 'Remove this line from the transcript' }));
    expect(onHideSegment).toHaveBeenCalledWith('s65');

    update({ segments: [seg(1, { timestamp: undefined })] });
    expect(screen.getByText('[--:--]')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Listen from|Edit this line|Remove this line/ })).toBeNull();
  });

  it('virtualises from 10 lines on', async () => {
    // A 600-pixel viewport: jsdom lays nothing out by itself.
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 600 });
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
    const many = (n: number) => Array.from({ length: n }, (_, i) => seg(i + 1));
    const { container, update } = await show({ segments: many(9) });
    expect(container.querySelector('[data-virtualized="false"]')).toBeTruthy();
    expect(container.querySelectorAll('.qv-segment')).toHaveLength(9);
    update({ segments: many(10) });
    expect(container.querySelector('[data-virtualized="true"]')).toBeTruthy();
    update({ segments: many(60) });
    await act(() => flush());
    const rendered = container.querySelectorAll('.qv-segment').length;
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThan(60);
    delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
  });

  it('reveals the newest line progressively while recording', async () => {
    core.on('get_recording_state', () => ({ is_recording: true, is_paused: false, is_active: true, active_duration: 61 }));
    const long = 'x'.repeat(200);
    await show({ segments: [seg(1, { text: long })], isRecording: true, enableStreaming: true });
    const shown = () => document.querySelector('.qv-streaming')?.textContent?.length;
    expect(shown()).toBe(5);
    await act(() => vi.advanceTimersByTimeAsync(15));
    expect(shown()).toBe(9);
    await act(() => vi.advanceTimersByTimeAsync(15 * 60));
    expect(shown()).toBe(200);
    expect(screen.getByText('Recording / 01:01')).toBeTruthy();
  });

  it('shows the backlog badge from a backlog of 2, never while paused', async () => {
    core.on('get_recording_state', () => ({ is_recording: true, is_paused: false, is_active: true }));
    const { update } = await show({ segments: [seg(1)], isRecording: true });
    const progress = (queued: number, completed: number) =>
      act(async () => core.emit('transcription-progress', { chunks_queued: queued, chunks_completed: completed }));
    await progress(5, 4);
    expect(screen.queryByText(/catching up/)).toBeNull();
    await progress(6, 4);
    expect(screen.getByText('catching up / 2')).toBeTruthy();
    update({ segments: [seg(1)], isRecording: true, isPaused: true });
    expect(screen.queryByText(/catching up/)).toBeNull();
    expect(screen.getByText(/^Paused \//)).toBeTruthy();
  });

  it('pages a saved meeting with its footer, never while recording', async () => {
    const onLoadMore = vi.fn();
    const { update } = await show({ segments: [seg(1)], hasMore: true, totalCount: 120, loadedCount: 50, onLoadMore });
    expect(screen.getByText('Showing 50 of 120 segments')).toBeTruthy();
    update({ segments: [seg(1)], hasMore: true, isLoadingMore: true, onLoadMore });
    expect(screen.getByText('Loading more...')).toBeTruthy();
    update({ segments: [seg(1)], hasMore: true, totalCount: 120, loadedCount: 50, onLoadMore, isRecording: true });
    expect(screen.queryByText(/Showing/)).toBeNull();
    expect(screen.getByText('Listening...')).toBeTruthy();
  });

  it('shows what to do when there are no lines', async () => {
    const { update } = await show({ segments: [] });
    expect(screen.getByText('Welcome to Quorvantelix!')).toBeTruthy();
    update({ segments: [], isRecording: true, isPaused: true });
    expect(screen.getByText('Click resume to continue recording')).toBeTruthy();
    update({ segments: [], isRecording: true });
    expect(screen.getByText('Speak to see live transcription')).toBeTruthy();
  });
});
