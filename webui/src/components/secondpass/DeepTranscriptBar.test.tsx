import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DeepTranscriptBar, timeLeftText, type TranscriptViewMode } from '@/components/secondpass/DeepTranscriptBar';
import { deepLinesChanged, shownSegments } from '@/components/secondpass/useMeetingSecondPass';
import { useDeepTranscript } from '@/hooks/useDeepTranscript';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

const LIVE = [
  { id: 't1', text: 'helo wrld' },
  { id: 't2', text: 'second line' },
];

function Host({ folder = '/m/one' }: { folder?: string | null }) {
  const deep = useDeepTranscript('meeting-1');
  const [view, setView] = useState<TranscriptViewMode>('live');
  return (
    <>
      <DeepTranscriptBar
        deep={deep}
        meetingId="meeting-1"
        folderPath={folder}
        hasLines
        changedLines={deepLinesChanged(LIVE, deep.lines)}
        view={view}
        onViewChange={setView}
      />
      <ul>
        {shownSegments(LIVE, view, deep).map((s) => (
          <li key={s.id} data-testid={s.id} data-upgraded={s.justUpgraded ? 'yes' : 'no'} data-deep={s.deep ? 'yes' : 'no'}>
            {s.text}
          </li>
        ))}
      </ul>
    </>
  );
}

function core({ plus = false, state = { run: null, lines: [], running: false } as unknown } = {}): FakeCore {
  const c = installFakeCore();
  c.on('deep_plus_ready', () => plus);
  c.on('get_deep_transcript', () => state);
  c.on('start_deep_transcript', () => new Promise((resolve) => setTimeout(() => resolve(null), 0)));
  return c;
}

const progress = (extra: Record<string, unknown>) => ({
  meeting_id: 'meeting-1',
  engine: 'whisper-large-v3',
  status: 'running',
  covered_seconds: 30,
  total_seconds: 60,
  seconds_left: 42,
  updated: [],
  error: null,
  ...extra,
});

async function emit(c: FakeCore, payload: unknown) {
  await act(async () => {
    c.emit('deep-transcript-progress', payload);
    await flush(10);
  });
}

describe('Deep transcript', () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('starts once, shows progress and the Deep text, and marks upgraded lines for 2.5 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const c = core();
    render(<Host />);
    await act(() => flush(20));
    // What Deep does, in the bar itself.
    expect(screen.getByText('Reads the recording again with Whisper large-v3 for a more accurate text · on this computer, offline.')).toBeTruthy();
    expect(screen.queryByText('Duvo+')).toBeNull();
    const button = screen.getByRole('button', { name: 'Deep transcript' });
    fireEvent.click(button);
    fireEvent.click(button);
    await act(() => flush(10));
    expect(c.callsOf('start_deep_transcript')).toEqual([{ meetingId: 'meeting-1', tier: 'deep', cloudConsent: false }]);

    // Until its first window is read the pass decodes and loads its model, and says so.
    await emit(c, progress({ covered_seconds: 0, seconds_left: null }));
    expect(screen.getByText('Deep transcript · 0% · estimating… · preparing the audio and the model')).toBeTruthy();
    await emit(c, progress({ updated: [{ transcript_id: 't1', deep_text: 'hello world' }] }));
    expect(screen.getByText('Deep transcript · 50% · 40 s left')).toBeTruthy();
    expect(screen.getByTestId('t1').textContent).toBe('hello world');
    expect(screen.getByTestId('t2').textContent).toBe('second line');
    expect([screen.getByTestId('t1').dataset.deep, screen.getByTestId('t2').dataset.deep]).toEqual(['yes', 'no']);
    expect(screen.getByTestId('t1').dataset.upgraded).toBe('yes');
    await act(() => vi.advanceTimersByTimeAsync(2499));
    expect(screen.getByTestId('t1').dataset.upgraded).toBe('yes');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByTestId('t1').dataset.upgraded).toBe('no');

    fireEvent.click(screen.getByRole('radio', { name: 'Live' }));
    expect(screen.getByTestId('t1').textContent).toBe('helo wrld');
    expect(screen.getByTestId('t1').dataset.deep).toBe('no');

    // Another engine's progress drops the older engine's lines first.
    await emit(c, progress({ engine: 'voxtral-small-remote', updated: [{ transcript_id: 't2', deep_text: 'second line, plus' }] }));
    fireEvent.click(screen.getByRole('radio', { name: 'Duvo+' }));
    expect(screen.getByTestId('t1').textContent).toBe('helo wrld');
    expect(screen.getByTestId('t2').textContent).toBe('second line, plus');

    await emit(c, progress({ engine: 'voxtral-small-remote', status: 'cancelled', seconds_left: null }));
    expect(screen.getByText('Duvo+ transcript paused at 50%')).toBeTruthy();
    // Duvo+ is not configured: its paused run cannot resume.
    expect((screen.getByRole('button', { name: 'Resume' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('is disabled without a meeting folder', async () => {
    core();
    render(<Host folder={null} />);
    await act(() => flush(20));
    expect((screen.getByRole('button', { name: 'Deep transcript' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('needs consent for Duvo+ and shows a refused start in the bar', async () => {
    const c = core({ plus: true, state: { run: { meeting_id: 'meeting-1', engine: 'whisper-large-v3', status: 'done', covered_seconds: 60, total_seconds: 60, error: null }, lines: [{ transcript_id: 't1', deep_text: 'hello world' }], running: false } });
    c.on('start_deep_transcript', () => Promise.reject('A deep transcript is already running.'));
    render(<Host />);
    await act(() => flush(20));
    expect(screen.getByText('Deep transcript ready · 1 line changed')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Duvo+' }));
    expect(screen.getByText(/This replaces the existing Deep reading\. Live text, your corrections/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Send this meeting' }));
    await act(() => flush(20));
    expect(c.callsOf('start_deep_transcript')).toEqual([{ meetingId: 'meeting-1', tier: 'plus', cloudConsent: true }]);
    expect(screen.getByRole('alert').textContent).toBe('A deep transcript is already running.');

    c.on('clear_deep_transcript', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Discard deep transcript' }));
    await act(() => flush(20));
    expect(c.callsOf('clear_deep_transcript')).toEqual([{ meetingId: 'meeting-1' }]);
    expect(screen.getByRole('button', { name: 'Deep transcript' })).toBeTruthy();
  });

  it('reloads on speaker corrections but keeps lines of another engine out', async () => {
    const c = core({ state: { run: { meeting_id: 'meeting-1', engine: 'whisper-large-v3', status: 'done', covered_seconds: 60, total_seconds: 60, error: null }, lines: [{ transcript_id: 't1', deep_text: 'hello world' }], running: false } });
    render(<Host />);
    await act(() => flush(20));
    fireEvent.click(screen.getByRole('radio', { name: 'Deep' }));
    c.on('get_deep_transcript', () => ({ run: { meeting_id: 'meeting-1', engine: 'whisper-large-v3', status: 'done', covered_seconds: 60, total_seconds: 60, error: null }, lines: [{ transcript_id: 't1', deep_text: 'Hello, world.' }], running: false }));
    await act(async () => {
      window.dispatchEvent(new Event('speaker-overrides-changed'));
      await flush(20);
    });
    expect(screen.getByTestId('t1').textContent).toBe('Hello, world.');
    c.on('get_deep_transcript', () => ({ run: { meeting_id: 'meeting-1', engine: 'voxtral-small-remote', status: 'done', covered_seconds: 60, total_seconds: 60, error: null }, lines: [{ transcript_id: 't1', deep_text: 'other engine' }], running: false }));
    await act(async () => {
      window.dispatchEvent(new Event('speaker-overrides-changed'));
      await flush(20);
    });
    expect(screen.getByTestId('t1').textContent).toBe('Hello, world.');
  });

  it('offers the missing Whisper model with its size, in words, and lets the paused run resume once it is in', async () => {
    const raw = "Failed to load Whisper model 'large-v3': Model large-v3 is not downloaded";
    const c = core({ state: { run: { meeting_id: 'meeting-1', engine: 'whisper-large-v3', status: 'failed', covered_seconds: 0, total_seconds: 60, error: raw }, lines: [], running: false } });
    c.on('whisper_get_available_models', () => [{ name: 'large-v3', path: '', size_mb: 2951, description: '', status: 'Missing', accuracy: '', speed: '' }]);
    c.on('whisper_init', () => null);
    c.on('whisper_download_model', () => new Promise(() => {}));
    render(<Host />);
    await act(() => flush(20));
    expect(screen.getByText('Deep transcript paused at 0%')).toBeTruthy();
    expect(screen.getByText('Needs the Whisper large-v3 model (2.9 GiB), not on this computer yet.')).toBeTruthy();
    expect(screen.queryByText(raw)).toBeNull();
    const resume = () => screen.getByRole('button', { name: 'Resume' }) as HTMLButtonElement;
    expect(resume().disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Download Whisper large-v3' }));
    await act(() => flush(20));
    expect(c.callsOf('whisper_download_model')).toEqual([{ modelName: 'large-v3' }]);
    await act(async () => {
      c.emit('model-download-progress', { modelName: 'large-v3', progress: 40 });
      c.emit('model-download-progress', { modelName: 'small', progress: 90 });
      await flush(10);
    });
    expect(screen.getByRole('status').textContent).toBe('Downloading Whisper large-v3 · 40%');
    expect(resume().disabled).toBe(true);
    await act(async () => {
      c.emit('model-download-complete', { modelName: 'large-v3' });
      await flush(10);
    });
    expect(screen.queryByRole('button', { name: 'Download Whisper large-v3' })).toBeNull();
    expect(resume().disabled).toBe(false);
  });

  it('says why the Whisper model download failed and offers it again', async () => {
    const c = core();
    c.on('whisper_get_available_models', () => [{ name: 'large-v3', path: '', size_mb: 2951, description: '', status: 'Missing', accuracy: '', speed: '' }]);
    c.on('whisper_init', () => null);
    c.on('whisper_download_model', () => null);
    render(<Host />);
    await act(() => flush(20));
    expect((screen.getByRole('button', { name: 'Deep transcript' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Download Whisper large-v3' }));
    await act(async () => {
      c.emit('model-download-error', {
        modelName: 'large-v3',
        error: 'Failed to start download: Could not resolve host: huggingface.co',
      });
      await flush(20);
    });
    // The onboarding cards' words, with the bar's own button to try again.
    expect(screen.getByRole('alert').textContent).toBe(
      'Whisper large-v3 could not be downloaded. Quorvantelix could not reach the model server. Check your internet connection or ' +
        'proxy, then press Download Whisper large-v3. Where the model host is blocked, start Quorvantelix with HF_ENDPOINT set to a mirror.',
    );
    expect(screen.getByRole('button', { name: 'Download Whisper large-v3' })).toBeTruthy();
  });

  // Every window rejected: each line keeps its live text, and "ready" does not pass for a change.
  it.each([
    { lines: [['t1', 'helo wrld'], ['t2', 'second line']], text: 'Deep transcript ready · no line read better, the live text is kept' },
    { lines: [['t1', 'hello world'], ['t2', 'second line.']], text: 'Deep transcript ready · 2 lines changed' },
    { lines: [['t9', 'a line not loaded']], text: 'Deep transcript ready' },
  ])('says what a finished reading changed ($text)', async ({ lines, text }) => {
    core({
      state: {
        run: { meeting_id: 'meeting-1', engine: 'whisper-large-v3', status: 'done', covered_seconds: 60, total_seconds: 60, error: null },
        lines: lines.map(([transcript_id, deep_text]) => ({ transcript_id, deep_text })),
        running: false,
      },
    });
    render(<Host />);
    await act(() => flush(20));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('words the time left', () => {
    expect([null, 3, 4.9, 5, 42, 89, 90, 91, 600].map(timeLeftText)).toEqual([
      'estimating…', 'almost done', 'almost done', '5 s left', '40 s left', '90 s left', '2 min left', '2 min left', '10 min left',
    ]);
  });
});
