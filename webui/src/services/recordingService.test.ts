import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  getCaptureMode,
  getListenAudioSource,
  setCaptureMode,
} from '@/lib/captureSettings';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';
import { RECORDING_START_CANCELLED, SLOW_START_MS, recordingService } from '@/services/recordingService';

function deferred() {
  let resolve!: (v?: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('recording service', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore();
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('sends the devices, name and listen source exactly as the core expects', async () => {
    localStorage.setItem('qv-capture-mode', 'listen');
    localStorage.setItem('qv-listen-audio-source', 'both');
    core.on('start_recording_with_devices_and_meeting', () => null);
    await recordingService.startRecordingWithDevices('USB Mic', null, 'Standup');
    await recordingService.startRecordingWithDevices(null, null, null, false);
    expect(core.callsOf('start_recording_with_devices_and_meeting')).toEqual([
      { micDeviceName: 'USB Mic', systemDeviceName: null, meetingName: 'Standup', listenMode: true, listenAudioSource: 'both' },
      { micDeviceName: null, systemDeviceName: null, meetingName: null, listenMode: false, listenAudioSource: null },
    ]);
    expect(recordingService.pendingStarts).toBe(0);
  });

  it.each([
    ['succeeds', (d: ReturnType<typeof deferred>) => d.resolve(null)],
    ['fails', (d: ReturnType<typeof deferred>) => d.reject('Device busy')],
  ])('fails a cancelled start with the cancel text when the core later %s', async (_, settle) => {
    const answers = [deferred(), deferred()];
    let n = 0;
    core.on('start_recording_with_devices_and_meeting', () => answers[n++]!.promise);
    core.on('cancel_recording_start', () => null);
    const first = recordingService.startRecordingWithDevices(null, null, 'A', false);
    const second = recordingService.startRecordingWithDevices(null, null, 'B', false);
    await vi.advanceTimersByTimeAsync(0);
    await recordingService.cancelRecordingStart();
    for (const d of answers) settle(d);
    await expect(first).rejects.toThrow(RECORDING_START_CANCELLED);
    await expect(second).rejects.toThrow(RECORDING_START_CANCELLED);
    expect(recordingService.pendingStarts).toBe(0);
  });

  it('passes the core failure of a start that was not cancelled', async () => {
    core.on('start_recording_with_devices_and_meeting', () => Promise.reject('Local AI engine is busy.'));
    await expect(recordingService.startRecordingWithDevices(null, null, null, false)).rejects.toBe(
      'Local AI engine is busy.',
    );
  });

  it('calls the slow-start callback once after 120 s and still settles with the core outcome', async () => {
    const slow = deferred();
    core.on('start_recording_with_devices_and_meeting', () => slow.promise);
    const onSlow = vi.fn();
    const start = recordingService.startRecordingWithDevices(null, null, null, false, onSlow);
    await vi.advanceTimersByTimeAsync(SLOW_START_MS - 1);
    expect(onSlow).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onSlow).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(SLOW_START_MS * 2);
    slow.resolve(null);
    await expect(start).resolves.toBeUndefined();
    expect(onSlow).toHaveBeenCalledTimes(1);

    const quick = vi.fn();
    core.on('start_recording_with_devices_and_meeting', () => null);
    await recordingService.startRecordingWithDevices(null, null, null, false, quick);
    await vi.advanceTimersByTimeAsync(SLOW_START_MS * 2);
    expect(quick).not.toHaveBeenCalled();
  });
});

describe('capture settings', () => {
  it.each([
    [null, 'meeting'],
    ['listen', 'listen'],
    ['LISTEN', 'meeting'],
    ['both', 'meeting'],
  ])('stored capture mode %s reads as %s', (stored, expected) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem('qv-capture-mode', stored);
    expect(getCaptureMode()).toBe(expected);
  });

  it.each([
    [null, 'microphone'],
    ['system', 'system'],
    ['both', 'both'],
    ['System', 'microphone'],
  ])('stored listen source %s reads as %s', (stored, expected) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem('qv-listen-audio-source', stored);
    expect(getListenAudioSource()).toBe(expected);
  });

  it('tells open views when the mode changes', () => {
    const seen = vi.fn();
    window.addEventListener('capture-mode-changed', seen);
    setCaptureMode('listen');
    window.removeEventListener('capture-mode-changed', seen);
    expect(seen).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('qv-capture-mode')).toBe('listen');
  });
});
