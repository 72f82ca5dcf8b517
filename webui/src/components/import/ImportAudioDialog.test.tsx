import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RootLayout } from '@/components/layout/RootLayout';
import { formatImportDuration, formatImportSize, isImportablePath } from '@/lib/importFormats';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth } from '@/test/renderShell';

vi.mock('sonner', async () => (await import('@/test/toasts')).fakeToastModule());

let location = '';
function Probe() {
  const l = useLocation();
  location = l.pathname + l.search;
  return <p>the page</p>;
}

const SPEECH = { path: '/in/speech.MP3', filename: 'speech', duration_seconds: 3725, size_bytes: 2_621_440, format: 'MP3' };

function core(): FakeCore {
  const c = installFakeCore();
  c.on('get_onboarding_status', () => ({ completed: true }));
  c.on('api_get_meetings', () => []);
  c.on('validate_audio_file_command', () => SPEECH);
  c.on('whisper_get_available_models', () => [
    { name: 'small', status: 'Missing', size_mb: 466 },
    { name: 'base', status: 'Available', size_mb: 142 },
  ]);
  c.on('parakeet_get_available_models', () => [{ name: 'parakeet-tdt-0.6b-v3-int8', status: 'Available', size_mb: 670 }]);
  c.on('start_import_audio_command', () => null);
  return c;
}

async function mount() {
  fakeWindowWidth(1200);
  render(
    <MemoryRouter>
      <RootLayout>
        <Probe />
      </RootLayout>
    </MemoryRouter>,
  );
  await act(() => flush(40));
}

async function emit(c: FakeCore, event: string, payload?: unknown) {
  await act(async () => {
    c.emit(event, payload);
    await flush(40);
  });
}

const drop = (c: FakeCore, paths: string[]) => emit(c, 'quorvantelix://drag-drop', { paths, position: { x: 1, y: 1 } });

describe('audio import', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.mocked(toast.error).mockClear();
    vi.mocked(toast.info).mockClear();
    vi.mocked(toast.success).mockClear();
  });
  afterEach(() => cleanup());

  it('prints durations, sizes and the extension rule', () => {
    expect([3725, 59, 59.9, 600].map(formatImportDuration)).toEqual(['1:02:05', '0:59', '0:59', '10:00']);
    expect([1023, 1536, 2_621_440, 3 * 1024 ** 3].map(formatImportSize)).toEqual(['1023 B', '1.5 KB', '2.5 MB', '3.0 GB']);
    expect(['a/b.MP3', 'x.webm', 'folder', 'notes.txt', 'a.wav.bak'].map(isImportablePath)).toEqual([true, true, false, false, false]);
  });

  it('with the flag off refuses drops and shows no overlay', async () => {
    localStorage.setItem('betaFeatures', JSON.stringify({ importAndRetranscribe: false }));
    const c = core();
    await mount();
    await emit(c, 'quorvantelix://drag-enter', { paths: ['/in/a.wav'], position: {} });
    expect(screen.queryByText('Drop audio file to import')).toBeNull();
    await drop(c, ['/in/a.wav']);
    expect(toast.error).toHaveBeenCalledWith('Beta feature disabled', {
      description: 'Enable "Import Audio & Retranscribe" in Settings > Beta to use this feature.',
    });
    expect(c.callsOf('validate_audio_file_command')).toHaveLength(0);
    expect(screen.queryByText('Import Audio File')).toBeNull();
  });

  it('turns a dropped file into an import with its name as title and Parakeet without language', async () => {
    const c = core();
    await mount();
    await emit(c, 'quorvantelix://drag-enter', { paths: [], position: {} });
    expect(screen.getByText('Drop audio file to import')).toBeTruthy();
    await drop(c, ['/in/folder', '/in/speech.MP3']);
    expect(screen.queryByText('Drop audio file to import')).toBeNull();
    expect(c.callsOf('validate_audio_file_command')).toEqual([{ path: '/in/speech.MP3' }]);
    expect(screen.getByText('Import Audio File')).toBeTruthy();
    expect((screen.getByPlaceholderText('Enter meeting title') as HTMLInputElement).value).toBe('speech');
    expect(screen.getByText(/1:02:05 · 2\.5 MB · MP3/)).toBeTruthy();

    // The configured model (Parakeet by default) is preselected: the language gives way to its note.
    fireEvent.click(screen.getByText('Advanced Options'));
    expect(screen.getByText("Language selection isn't supported for Parakeet. It always uses automatic detection.")).toBeTruthy();

    fireEvent.change(screen.getByPlaceholderText('Enter meeting title'), { target: { value: ' Board call ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await act(() => flush(20));
    expect(c.callsOf('start_import_audio_command')).toEqual([
      { sourcePath: '/in/speech.MP3', title: ' Board call ', language: null, model: 'parakeet-tdt-0.6b-v3-int8', provider: 'parakeet' },
    ]);

    await emit(c, 'import-progress', { stage: 'vad', progress_percentage: 41.6, message: 'Part 2 of 3' });
    expect(screen.getByText('Importing Audio...')).toBeTruthy();
    expect(screen.getByText('42%')).toBeTruthy();
    // The stage in words, and the message once (as the dialog's description).
    expect(screen.getByText('Finding speech')).toBeTruthy();
    expect(screen.getAllByText('Part 2 of 3')).toHaveLength(1);
    await emit(c, 'import-progress', { stage: 'transcribing', progress_percentage: 50, message: 'Part 3 of 3' });
    expect(screen.getByText('Transcribing')).toBeTruthy();
    expect(screen.queryByText('transcribing')).toBeNull();

    c.on('api_get_meetings', () => [{ id: 'meeting-1', title: 'Board call' }]);
    // Without voice models the import says why its speakers have no labels, as a recording does.
    c.on('speaker_identify_recording', () => Promise.reject('Speaker identification failed (broken pipe)'));
    window.sessionStorage.setItem('qv-voice-models-reported', '1');
    await emit(c, 'import-complete', { meeting_id: 'meeting-1', title: 'Board call', segments_count: 7, duration_seconds: 3725 });
    expect(toast.success).toHaveBeenCalledWith('Import complete! 7 segments created.');
    expect(c.callsOf('speaker_identify_recording')).toEqual([{ meetingId: 'meeting-1' }]);
    expect(toast.warning).toHaveBeenCalledWith('Speaker identification needs its two voice models', expect.anything());
    window.sessionStorage.removeItem('qv-voice-models-reported');
    expect(location).toBe('/meeting-details?id=meeting-1');
    expect(screen.queryByText('Importing Audio...')).toBeNull();
  });

  it('asks for an audio file when nothing dropped is importable', async () => {
    const c = core();
    await mount();
    await drop(c, ['/in/notes.txt']);
    expect(toast.error).toHaveBeenCalledWith('Please drop an audio file', {
      description: 'Supported formats: MP4, M4A, WAV, MP3, FLAC, OGG, AAC, MKV, WebM, WMA',
    });
    await drop(c, []);
    expect(toast.error).toHaveBeenCalledTimes(1);
  });

  it('closes on cancel even when the core has no import, and ignores that import afterwards', async () => {
    const c = core();
    c.on('cancel_import_command', () => Promise.reject('No import in progress'));
    await mount();
    await drop(c, ['/in/speech.MP3']);
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await act(() => flush(20));
    expect(screen.getByText('Importing Audio...')).toBeTruthy();
    // Escape is refused while processing.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.getByText('Importing Audio...')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(() => flush(20));
    expect(toast.info).toHaveBeenCalledWith('Import cancelled');
    expect(screen.queryByText('Importing Audio...')).toBeNull();
    await emit(c, 'import-error', { error: 'Import cancelled by user' });
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('shows a refused start as the error view', async () => {
    const c = core();
    c.on('start_import_audio_command', () => Promise.reject('Import already in progress'));
    await mount();
    await drop(c, ['/in/speech.MP3']);
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await act(() => flush(20));
    expect(screen.getByText('Import Failed')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Import already in progress');
    expect(toast.error).toHaveBeenCalledWith('Import failed', { description: 'Import already in progress' });
    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    expect(screen.getByText('Select Audio File')).toBeTruthy();
    expect(screen.getByText('MP4, WAV, MP3, FLAC, OGG, MKV, WebM, WMA')).toBeTruthy();
  });
});
