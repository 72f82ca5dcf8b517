import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BuiltInModelList } from '@/components/summaryModels/BuiltInModelList';
import type { BuiltInModelEntry } from '@/services/summaryModelService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

vi.mock('sonner', async () => (await import('@/test/toasts')).fakeToastModule());

const entry = (name: string, status: BuiltInModelEntry['status'], size_mb = 1019): BuiltInModelEntry => ({
  name,
  display_name: name.toUpperCase(),
  description: `About ${name}`,
  size_mb,
  context_size: 32768,
  status,
});

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    await flush(20);
  });
}

const card = (name: string) => document.querySelector<HTMLElement>(`li[data-model="${name}"]`)!;

describe('built-in model list', () => {
  let core: FakeCore;
  let catalogue: BuiltInModelEntry[];
  beforeEach(() => {
    vi.useFakeTimers();
    for (const fn of [toast.error, toast.success, toast.info]) vi.mocked(fn).mockClear();
    core = installFakeCore();
    catalogue = [
      entry('gemma3:1b', { type: 'not_downloaded' }),
      entry('qwen3.5:2b', { type: 'available' }, 1221),
      entry('gemma3:4b', { type: 'corrupted', file_size: 10, expected_min_size: 100 }, 2374),
      entry('qwen3.5:4b', { Error: 'Checksum mismatch' }, 2614),
    ];
    core.on('builtin_ai_list_models', () => catalogue);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  async function mount(selected = '') {
    const onModelSelect = vi.fn();
    render(<BuiltInModelList selectedModel={selected} onModelSelect={onModelSelect} layout="dialog" />);
    await settle();
    return onModelSelect;
  }

  it('shows each state with its sizes and selects the first available model when none is chosen', async () => {
    const onModelSelect = await mount();
    expect(onModelSelect).toHaveBeenCalledWith('qwen3.5:2b');
    expect(card('gemma3:1b').textContent).toContain('~1019 MiB • 32768 tokens');
    expect(card('qwen3.5:2b').textContent).toContain('Ready');
    expect(card('qwen3.5:2b').textContent).toContain('~1.2 GiB');
    expect(card('gemma3:4b').textContent).toContain('File is corrupted. Retry download or delete.');
    expect(card('qwen3.5:4b').textContent).toContain('Checksum mismatch');
    expect(within(card('qwen3.5:4b')).getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(card('qwen3.5:2b').closest('ul')!.className).toContain('max-h-[50vh]');
  });

  it('follows a download through its progress events and reloads when it completes', async () => {
    let finish: () => void = () => {};
    core.on('builtin_ai_download_model', () => new Promise<void>((resolve) => (finish = resolve)));
    await mount('qwen3.5:2b');
    fireEvent.click(within(card('gemma3:1b')).getByRole('button', { name: 'Download' }));
    await settle();
    expect(core.callsOf('builtin_ai_download_model')).toEqual([{ modelName: 'gemma3:1b' }]);
    expect(card('gemma3:1b').textContent).toContain('~1019 MiB');

    await act(async () =>
      core.emit('builtin-ai-download-progress', {
        model: 'gemma3:1b',
        progress: 37.6,
        downloaded_mb: 383.2,
        total_mb: 1019,
        speed_mbps: 21.44,
        status: 'downloading',
      }),
    );
    const text = card('gemma3:1b').textContent;
    expect(card('gemma3:1b').dataset.status).toBe('downloading');
    expect(text).toContain('Downloading...');
    expect(text).toContain('38%');
    expect(text).toContain('383.2 MiB / 1019.0 MiB (21.4 MiB/s)');
    expect(within(card('gemma3:1b')).getByRole('button', { name: 'Cancel' })).toBeTruthy();

    const reads = core.callsOf('builtin_ai_list_models').length;
    catalogue = catalogue.map((m) => (m.name === 'gemma3:1b' ? { ...m, status: { type: 'available' } } : m));
    await act(async () => core.emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 100, status: 'completed' }));
    await act(async () => finish());
    await settle();
    expect(core.callsOf('builtin_ai_list_models')).toHaveLength(reads + 1);
    expect(toast.success).toHaveBeenCalledWith('Model gemma3:1b downloaded successfully');
    expect(card('gemma3:1b').textContent).toContain('Ready');
  });

  it('marks a failed download as an error with its message, and shows the retained-files text without one', async () => {
    core.on('builtin_ai_download_model', () => new Promise(() => {}));
    await mount('qwen3.5:2b');
    fireEvent.click(within(card('gemma3:1b')).getByRole('button', { name: 'Download' }));
    await settle();
    await act(async () =>
      core.emit('builtin-ai-download-progress', { model: 'gemma3:1b', status: 'error', error: 'Disk full' }),
    );
    expect(card('gemma3:1b').dataset.status).toBe('error');
    // Said as every download failure is, with the card's own Retry.
    expect(card('gemma3:1b').textContent).toContain('There is not enough free disk space for the model. Free some space, then press Retry.');

    fireEvent.click(within(card('gemma3:4b')).getByRole('button', { name: 'Retry' }));
    await settle();
    await act(async () => core.emit('builtin-ai-download-progress', { model: 'gemma3:4b', status: 'error' }));
    expect(card('gemma3:4b').textContent).toContain(
      'Download failed. Your files are retained; retry starts a fresh download.',
    );
  });

  it.each([
    ['CANCELLED: Download cancelled by user', false],
    ['HTTP status: 503', true],
  ])('answers a download rejected with %j with an error toast: %s', async (reason, toasted) => {
    core.on('builtin_ai_download_model', () => {
      throw reason;
    });
    await mount('qwen3.5:2b');
    const reads = core.callsOf('builtin_ai_list_models').length;
    fireEvent.click(within(card('gemma3:1b')).getByRole('button', { name: 'Download' }));
    await settle();
    if (toasted) {
      expect(toast.error).toHaveBeenCalledWith('Failed to download gemma3:1b');
      expect(core.callsOf('builtin_ai_list_models')).toHaveLength(reads + 1);
    } else {
      expect(toast.error).not.toHaveBeenCalled();
    }
  });

  it('cancels a running download and deletes models, re-reading the list after a delete', async () => {
    core
      .on('builtin_ai_download_model', () => new Promise(() => {}))
      .on('builtin_ai_cancel_download', () => null)
      .on('builtin_ai_delete_model', ({ modelName }) => {
        catalogue = catalogue.filter((m) => m.name !== modelName);
        return null;
      });
    await mount('gemma3:1b');
    fireEvent.click(within(card('gemma3:1b')).getByRole('button', { name: 'Download' }));
    await settle();
    fireEvent.click(within(card('gemma3:1b')).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(core.callsOf('builtin_ai_cancel_download')).toEqual([{ modelName: 'gemma3:1b' }]);
    expect(toast.info).toHaveBeenCalledWith('Download of gemma3:1b cancelled');
    expect(within(card('gemma3:1b')).getByRole('button', { name: 'Download' })).toBeTruthy();

    const reads = core.callsOf('builtin_ai_list_models').length;
    fireEvent.click(within(card('qwen3.5:2b')).getByRole('button', { name: 'Delete model qwen3.5:2b' }));
    await settle();
    expect(core.callsOf('builtin_ai_delete_model')).toEqual([{ modelName: 'qwen3.5:2b' }]);
    expect(toast.success).toHaveBeenCalledWith('Model qwen3.5:2b deleted');
    expect(core.callsOf('builtin_ai_list_models')).toHaveLength(reads + 1);
    expect(card('qwen3.5:2b')).toBeNull();
    expect(screen.getByText('Built-in AI Models')).toBeTruthy();
  });
});
