import { cleanup, act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import {
  RecordingStateProvider,
  RecordingStatus,
  useRecordingState,
  type RecordingStateContextValue,
} from '@/contexts/RecordingStateContext';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }) }));

let latest: RecordingStateContextValue;
function Probe() {
  latest = useRecordingState();
  return null;
}

const STATE = {
  is_recording: true,
  is_paused: false,
  is_active: true,
  recording_duration: 12,
  active_duration: 10,
  recording_session_id: 's1',
};

describe('recording state', () => {
  let core: FakeCore;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.mocked(toast.info).mockClear();
    vi.mocked(toast.error).mockClear();
    core = installFakeCore();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  async function mount() {
    const view = render(
      <RecordingStateProvider>
        <Probe />
      </RecordingStateProvider>,
    );
    await act(() => flush(30));
    return view;
  }

  const emit = (event: string, payload?: unknown) => act(async () => core.emit(event, payload));

  it('polls the core every 500 ms from "recording-started" until the matching "recording-stopped"', async () => {
    core.on('get_recording_state', () => STATE);
    await mount();
    expect(core.callsOf('get_recording_state')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.callsOf('get_recording_state')).toHaveLength(1);

    await emit('recording-started', { recording_session_id: 's1' });
    expect(latest.status).toBe('recording');
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(core.callsOf('get_recording_state')).toHaveLength(5);
    expect(latest.recordingDuration).toBe(12);

    await emit('recording-stopped', { recording_session_id: 'other' });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(core.callsOf('get_recording_state')).toHaveLength(7);
    expect(latest.isRecording).toBe(true);

    await emit('recording-stopped', { recording_session_id: 's1' });
    expect(latest).toMatchObject({ isRecording: false, recordingDuration: null, status: 'stopping', statusMessage: 'Stopping recording...' });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.callsOf('get_recording_state')).toHaveLength(7);

    // Known session is now none: a stop naming a session is ignored, one without is accepted.
    await emit('recording-started', { recording_session_id: null });
    await emit('recording-stopped', { recording_session_id: 's9' });
    expect(latest.isRecording).toBe(true);
    await emit('recording-stopped', {});
    expect(latest.isRecording).toBe(false);
  });

  it('keeps polling through failed state queries and never sets the status from them', async () => {
    await mount();
    expect(latest.status).toBe('idle');
    await emit('recording-started', { recording_session_id: 's1' });
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(core.callsOf('get_recording_state')).toHaveLength(4);
    expect(latest.isRecording).toBe(true);
  });

  it('drops a state answer overtaken by a start event', async () => {
    let answer!: (v: unknown) => void;
    core.on('get_recording_state', () => new Promise((r) => (answer = r)));
    await mount();
    await emit('recording-started', { recording_session_id: 's2' });
    await act(async () => answer({ ...STATE, is_recording: false, is_active: false }));
    expect(latest.isRecording).toBe(true);
  });

  it('mirrors a recording already running at load without starting a poll or touching the status', async () => {
    core.on('get_recording_state', () => STATE);
    await mount();
    expect(latest).toMatchObject({ isRecording: true, recordingDuration: 12, activeDuration: 10, status: 'idle' });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(core.callsOf('get_recording_state')).toHaveLength(1);
  });

  it('ignores "recording-starting" while recording or cancelling', async () => {
    await mount();
    await emit('recording-starting');
    expect(latest).toMatchObject({ status: 'starting', statusMessage: 'Starting recording...', isStartingRecording: true });
    act(() => latest.setStatus(RecordingStatus.CANCELLING));
    await emit('recording-starting');
    expect(latest.status).toBe('cancelling');
  });

  it('shows microphone notices, the failure ones only while recording', async () => {
    await mount();
    await emit('mic-device-switched', { device_name: 'USB Mic' });
    await emit('mic-swap-failed', { device_name: 'USB Mic', error: 'gone' });
    await emit('mic-recovery-exhausted', { device_name: 'USB Mic' });
    await emit('mic-unavailable');
    expect(toast.info).toHaveBeenCalledWith('Microphone switched to USB Mic for this meeting.', { duration: 6000 });
    expect(vi.mocked(toast.error).mock.calls).toEqual([
      ['No microphone available — recording system audio only.', { duration: 8000 }],
    ]);
    await emit('recording-started', { recording_session_id: 's1' });
    await emit('mic-swap-failed', { device_name: 'USB Mic', error: 'gone' });
    await emit('mic-recovery-exhausted', { device_name: 'USB Mic' });
    expect(vi.mocked(toast.error).mock.calls.slice(1)).toEqual([
      ['Microphone fallback failed for USB Mic: gone', { duration: 8000 }],
      [
        "Microphone 'USB Mic' could not be recovered — recording continues without a microphone. Stop and restart to fix.",
        { duration: 10000 },
      ],
    ]);
  });

  it('releases every listener and the poll at unmount', async () => {
    const view = await mount();
    await emit('recording-started', { recording_session_id: 's1' });
    view.unmount();
    expect(core.listenerCount('recording-started')).toBe(0);
    expect(core.listenerCount('mic-device-switched')).toBe(0);
    const before = core.callsOf('get_recording_state').length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.callsOf('get_recording_state')).toHaveLength(before);
  });
});
