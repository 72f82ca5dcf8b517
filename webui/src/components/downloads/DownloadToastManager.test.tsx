import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DownloadToastManager } from '@/components/downloads/DownloadToastManager';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { customToasts, customToastText } from '@/test/toasts';

vi.mock('sonner', async () => (await import('@/test/toasts')).fakeToastModule());

const PARAKEET = 'parakeet-tdt-0.6b-v3-int8';

describe('download toasts', () => {
  let core: FakeCore;
  beforeEach(async () => {
    vi.useFakeTimers();
    customToasts.clear();
    core = installFakeCore();
    render(<DownloadToastManager />);
    await act(() => flush());
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const emit = (event: string, payload: unknown) => act(async () => core.emit(event, payload));
  const options = (model: string) => customToasts.get('download-' + model)?.options;

  it('follows a Parakeet download at the top right until it completes', async () => {
    await emit('parakeet-model-download-progress', {
      modelName: PARAKEET,
      progress: 42.4,
      downloaded_mb: 281.5,
      total_mb: 639.5,
      speed_mbps: 12.25,
      status: 'downloading',
    });
    expect(options(PARAKEET)).toEqual({ id: 'download-' + PARAKEET, position: 'top-right', duration: Infinity });
    const text = customToastText('download-' + PARAKEET);
    expect(text).toContain('Transcription Model (Parakeet)');
    expect(text).toContain('281.5 / 639.5 MB');
    expect(text).toContain('12.3 MB/s');
    expect(text).toContain('42%');

    await emit('parakeet-model-download-progress', { modelName: PARAKEET, progress: 100, status: 'completed' });
    expect(options(PARAKEET)?.duration).toBe(3000);
    expect(customToastText('download-' + PARAKEET)).toContain('Download complete');
  });

  it('says a model that finished with nothing transferred was already on this computer', async () => {
    await emit('parakeet-model-download-complete', { modelName: PARAKEET });
    expect(customToastText('download-' + PARAKEET)).toContain('Already on this computer');
    expect(customToastText('download-' + PARAKEET)).not.toContain('Download complete');
    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 100, status: 'completed' });
    expect(customToastText('download-gemma3:1b')).toContain('Already on this computer');
  });

  it.each([
    ['HTTP status: 503', 'Server error - Download temporarily unavailable'],
    ['connection refused while writing file', 'Network error - Check your internet connection'],
  ])('shows a Parakeet error %j as %j for 10 s', async (error, shown) => {
    await emit('parakeet-model-download-error', { modelName: PARAKEET, error });
    expect(options(PARAKEET)?.duration).toBe(10000);
    expect(customToastText('download-' + PARAKEET)).toContain(shown);
  });

  it.each([
    [{ model: 'gemma3:4b', progress: 10, downloaded_mb: 237.4, status: 'downloading' }, '237.4 / 2374.0 MiB'],
    [{ model: 'gemma3:4b', progress: 10, downloaded_mb: 1, total_mb: 0, status: 'downloading' }, '1.0 / 2374.0 MiB'],
    [{ model: 'custom:7b', progress: 10, downloaded_mb: 5, status: 'downloading' }, '5.0 / 0.0 MiB'],
  ])('takes a missing summary total from the size table: %o', async (payload, sizes) => {
    await emit('builtin-ai-download-progress', payload);
    expect(customToastText('download-' + payload.model)).toContain(sizes);
  });

  it('keeps one toast per model and ends summary downloads by progress or status', async () => {
    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 5, status: 'downloading' });
    await emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', progress: 7, status: 'downloading' });
    expect([...customToasts.keys()].sort()).toEqual(['download-gemma3:1b', 'download-qwen3.5:2b']);

    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 100, status: 'downloading' });
    expect(options('gemma3:1b')?.duration).toBe(3000);
    expect(customToastText('download-gemma3:1b')).toContain('Download complete');
    await emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', status: 'error' });
    expect(customToastText('download-qwen3.5:2b')).toContain('Download failed');
    expect(customToastText('download-qwen3.5:2b')).toContain('Summary Model (qwen3.5:2b)');
  });

  it('drops a cancelled entry after 6 s, so later reports stop re-showing its toast', async () => {
    await emit('parakeet-model-download-progress', {
      modelName: PARAKEET,
      progress: 50,
      downloaded_mb: 300,
      total_mb: 639.5,
      status: 'cancelled',
    });
    expect(options(PARAKEET)?.duration).toBe(5000);
    expect(customToastText('download-' + PARAKEET)).toContain('Download cancelled');
    // Within 6 s the entry is still there; a summary report re-shows every entry.
    await act(() => vi.advanceTimersByTimeAsync(5900));
    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 1, status: 'downloading' });
    expect(options(PARAKEET)?.duration).toBe(5000);
    customToasts.delete('download-' + PARAKEET);
    await act(() => vi.advanceTimersByTimeAsync(200));
    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 2, status: 'downloading' });
    expect(customToasts.has('download-' + PARAKEET)).toBe(false);
  });

  it('shows no download toast while the onboarding tells the downloads in its own cards, and closes one shown before', async () => {
    cleanup();
    const { rerender } = render(<DownloadToastManager />);
    await act(() => flush());
    await emit('parakeet-model-download-progress', { modelName: PARAKEET, progress: 10, status: 'downloading' });
    expect(customToasts.has('download-' + PARAKEET)).toBe(true);

    rerender(<DownloadToastManager quiet />);
    expect(customToasts.has('download-' + PARAKEET)).toBe(false);
    await emit('parakeet-model-download-error', { modelName: PARAKEET, error: 'connection refused' });
    await emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 5, status: 'downloading' });
    expect([...customToasts.keys()]).toEqual([]);

    // Once the main window shows, each download still followed has its toast again.
    rerender(<DownloadToastManager />);
    expect([...customToasts.keys()].sort()).toEqual(['download-gemma3:1b', 'download-' + PARAKEET]);
    expect(customToastText('download-' + PARAKEET)).toContain('Network error - Check your internet connection');
  });
});
