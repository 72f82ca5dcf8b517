import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RootLayout } from '@/components/layout/RootLayout';
import { OnboardingFlow } from '@/components/onboarding/OnboardingFlow';
import { page } from '@/lib/page';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { deferred } from '@/test/homeCore';
import { fakeWindowWidth } from '@/test/renderShell';
import { customToasts } from '@/test/toasts';

vi.mock('sonner', async () => (await import('@/test/toasts')).fakeToastModule());

const PARAKEET = 'parakeet-tdt-0.6b-v3-int8';
const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)';

// A core on a first launch: no onboarding record, no database, nothing downloaded.
function firstLaunchCore(): FakeCore {
  return installFakeCore()
    .on('get_onboarding_status', () => null)
    .on('check_first_launch', () => true)
    .on('check_default_legacy_database', () => null)
    .on('initialize_fresh_database', () => null)
    .on('builtin_ai_get_recommended_model', () => 'gemma3:1b')
    .on('builtin_ai_is_model_ready', () => false)
    .on('builtin_ai_download_model', () => null)
    .on('parakeet_init', () => null)
    .on('parakeet_has_available_models', () => false)
    .on('parakeet_download_model', () => null)
    .on('parakeet_retry_download', () => null)
    .on('save_onboarding_status_cmd', () => null)
    .on('complete_onboarding', () => null)
    .on('api_get_meetings', () => []);
}

// A stored record of an onboarding left at `step`.
function storedRecord(step: number, modelStatus: Record<string, string>, completed = false) {
  return { version: '1.0', completed, current_step: step, model_status: modelStatus, last_updated: '2025-01-01T00:00:00Z' };
}

async function settle(rounds = 3) {
  for (let i = 0; i < rounds; i++) await act(() => flush(20));
}

async function mount() {
  fakeWindowWidth(1200);
  render(
    <MemoryRouter>
      <RootLayout onboardingFlow={OnboardingFlow}>
        <p>the page</p>
      </RootLayout>
    </MemoryRouter>,
  );
  await settle();
}

const click = async (name: string) => {
  await act(async () => fireEvent.click(screen.getByRole('button', { name })));
  await settle();
};

const card = (name: string) => screen.getByRole('region', { name });
const stepDots = () => document.querySelectorAll('[data-step]').length;

describe('onboarding', () => {
  let reload: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.useFakeTimers();
    customToasts.clear();
    vi.mocked(toast.error).mockClear();
    vi.mocked(toast.info).mockClear();
    reload = vi.spyOn(page, 'reload').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('walks a first launch on Linux through three steps to a completed record and a reload', async () => {
    const core = firstLaunchCore();
    await mount();
    expect(screen.getByText('Good conversations deserve your attention.')).toBeTruthy();
    // The database was created while the welcome screen showed; nothing was saved yet.
    expect(core.callsOf('initialize_fresh_database')).toHaveLength(1);
    expect(core.callsOf('check_homebrew_database')).toHaveLength(0);

    await click('Get Started');
    expect(screen.getByText('Setup Overview')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(core.callsOf('save_onboarding_status_cmd').at(-1)?.status).toMatchObject({
      version: '1.0',
      completed: false,
      current_step: 2,
      model_status: { parakeet: 'not_downloaded', summary: 'not_downloaded', selected_summary_model: 'gemma3:1b' },
    });
    expect(stepDots()).toBe(3);

    await click("Let's Go");
    expect(screen.getByText('Getting things ready')).toBeTruthy();
    expect(core.callsOf('parakeet_download_model')).toEqual([{ modelName: PARAKEET }]);
    expect(core.callsOf('builtin_ai_download_model')).toEqual([{ modelName: 'gemma3:1b' }]);
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveProperty('disabled', true);

    core.emit('parakeet-model-download-progress', {
      modelName: PARAKEET,
      progress: 50,
      downloaded_mb: 319.8,
      total_mb: 639.6,
      speed_mbps: 20,
      status: 'downloading',
    });
    await settle();
    // The core counts in MiB; the card speaks in MB, as its "~670 MB" does.
    expect(card('Transcription Engine').textContent).toContain('~670 MB');
    expect(card('Transcription Engine').textContent).toContain('335.3 MB / 670.7 MB');
    expect(card('Transcription Engine').textContent).toContain('21.0 MB/s');
    core.emit('parakeet-model-download-complete', { modelName: PARAKEET });
    await settle();
    expect(card('Transcription Engine').textContent).toContain('100%');
    expect(screen.getByText('You can continue while this finishes')).toBeTruthy();

    await click('Continue');
    expect(vi.mocked(toast.info)).toHaveBeenCalledWith('Downloads will continue in the background', {
      description: 'You can start using the app. Recording will be available once speech recognition is ready.',
      duration: 5000,
    });
    expect(core.callsOf('complete_onboarding')).toEqual([{ model: 'gemma3:1b' }]);
    expect(reload).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(reload).toHaveBeenCalledTimes(1);
    // No save runs after the completion.
    const saves = core.callsOf('save_onboarding_status_cmd').length;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.callsOf('save_onboarding_status_cmd')).toHaveLength(saves);
  });

  it('reopens a record stopped at step 7 at the download step, checking the models', async () => {
    // On a Mac step 4 would be the permissions.
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(MAC_AGENT);
    const core = firstLaunchCore().on('get_onboarding_status', () => storedRecord(7, { parakeet: 'downloaded', summary: 'not_downloaded', selected_summary_model: 'qwen3.5:2b' }));
    core.on('parakeet_has_available_models', () => true).on('builtin_ai_is_model_ready', ({ modelName }) => modelName === 'qwen3.5:2b');
    await mount();
    expect(screen.getByText('Getting things ready')).toBeTruthy();
    expect(core.callsOf('builtin_ai_is_model_ready')[0]).toEqual({ modelName: 'qwen3.5:2b', refresh: true });
    expect(card('Summary Engine').dataset.status).toBe('completed');
    expect(card('Summary Engine').textContent).toContain('~1.2 GiB');
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveProperty('disabled', false);
  });

  it('never rewrites a completed record, however late its read answers', async () => {
    const core = firstLaunchCore().on('check_first_launch', () => false);
    const answer = deferred<unknown>();
    core.on('get_onboarding_status', () => answer.promise);
    await mount();
    // Until the answer the main window shows and the starting values are not saved.
    expect(screen.getByText('the page')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(30000));
    answer.resolve(storedRecord(4, { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: 'gemma3:1b' }, true));
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(screen.getByText('the page')).toBeTruthy();
    expect(core.callsOf('save_onboarding_status_cmd')).toHaveLength(0);
    expect(core.callsOf('parakeet_init')).toHaveLength(0);
  });

  it('says while the downloaded model is prepared for this processor, without holding Continue', async () => {
    const core = firstLaunchCore();
    let preparing = true;
    core.on('parakeet_get_available_models', () => [
      { name: PARAKEET, path: '', size_mb: 670, description: '', status: 'Available', preparing },
      { name: 'parakeet-tdt-0.6b-v2-int8', path: '', size_mb: 670, description: '', status: 'Missing', preparing: false },
    ]);
    await mount();
    await click('Get Started');
    await click("Let's Go");
    const line = () => screen.queryByText('Preparing the model for this processor…');
    // Not asked, nor said, while the download runs.
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(core.callsOf('parakeet_get_available_models')).toHaveLength(0);
    expect(line()).toBeNull();
    core.emit('parakeet-model-download-complete', { modelName: PARAKEET });
    await settle();
    expect(line()?.closest('[role="status"]')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveProperty('disabled', false);
    preparing = false;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await settle();
    expect(line()).toBeNull();
  });

  it('never saves its progress over a setup finished elsewhere meanwhile', async () => {
    const core = firstLaunchCore();
    await mount();
    await click('Get Started');
    // Another page of the program completes the setup before this page's delayed save fires.
    const finished = storedRecord(4, { parakeet: 'downloaded', summary: 'downloaded' }, true);
    core.on('get_onboarding_status', () => finished);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await settle();
    await click("Let's Go");
    core.emit('parakeet-model-download-error', { modelName: PARAKEET, error: 'offline' });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.callsOf('save_onboarding_status_cmd')).toEqual([]);
  });

  it('completes only once the save on its way has landed, so the completed record is the last', async () => {
    const core = firstLaunchCore();
    const order: string[] = [];
    const held = deferred<unknown>();
    core.on('save_onboarding_status_cmd', () => (order.push('save'), held.promise));
    core.on('complete_onboarding', () => (order.push('complete'), null));
    await mount();
    await click('Get Started');
    await click("Let's Go");
    core.emit('parakeet-model-download-complete', { modelName: PARAKEET });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(order).toEqual(['save']);
    await click('Continue');
    expect(order).toEqual(['save']);
    held.resolve(null);
    await settle();
    expect(order).toEqual(['save', 'complete']);
  });

  it.each([
    {
      name: 'a found legacy database is imported',
      legacy: '/home/u/.local/share/old/morquel_tavrine.db',
      importFails: false,
      imported: ['/home/u/.local/share/old/morquel_tavrine.db'],
      fresh: 0,
    },
    {
      name: 'a failing import falls through to a fresh database',
      legacy: '/home/u/.local/share/old/morquel_tavrine.db',
      importFails: true,
      imported: ['/home/u/.local/share/old/morquel_tavrine.db'],
      fresh: 1,
    },
    { name: 'no legacy database gives a fresh one', legacy: null, importFails: false, imported: [], fresh: 1 },
  ])('$name, and the settings and meeting reads wait for it', async ({ legacy, importFails, imported, fresh }) => {
    const core = firstLaunchCore().on('check_default_legacy_database', () => legacy);
    const setUp = deferred<unknown>();
    core.on('import_and_initialize_database', () => (importFails ? Promise.reject('Failed to import database: bad file') : setUp.promise));
    core.on('initialize_fresh_database', () => setUp.promise);
    await mount();
    expect(core.callsOf('import_and_initialize_database').map((a) => a.legacyDbPath)).toEqual(imported);
    expect(core.callsOf('initialize_fresh_database')).toHaveLength(fresh);
    // The core sends its event while the set-up has not answered yet: the reads still wait.
    core.emit('database-initialized', null);
    await settle();
    const reads = ['api_get_meetings', 'api_get_model_config', 'api_get_transcript_config', 'api_get_api_key'];
    for (const cmd of reads) expect(core.callsOf(cmd), cmd).toHaveLength(0);
    setUp.resolve(null);
    await settle();
    for (const cmd of reads) expect(core.callsOf(cmd).length, cmd).toBeGreaterThan(0);
  });

  it('on a Mac imports a Homebrew database first, shows four steps and completes later without permissions', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(MAC_AGENT);
    const core = firstLaunchCore()
      .on('check_homebrew_database', () => ({ exists: true, size: 4096 }))
      .on('import_and_initialize_database', () => null)
      .on('get_onboarding_status', () => storedRecord(3, { parakeet: 'downloaded', summary: 'not_downloaded' }))
      .on('parakeet_has_available_models', () => true);
    await mount();
    expect(core.callsOf('check_homebrew_database')).toEqual([{ path: '/usr/local/var/quorvantelix/morquel_tavrine.db' }]);
    expect(core.callsOf('import_and_initialize_database')).toEqual([
      { legacyDbPath: '/usr/local/var/quorvantelix/morquel_tavrine.db' },
    ]);
    expect(core.callsOf('check_default_legacy_database')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Go to step 2' })).toBeTruthy();
    expect(stepDots()).toBe(4);

    await click('Continue');
    expect(screen.getByText('Grant Permissions')).toBeTruthy();
    expect(core.callsOf('complete_onboarding')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Finish Setup' })).toHaveProperty('disabled', true);
    expect(screen.getByText("Recording won't work without permissions. You can grant them later in settings.")).toBeTruthy();

    await click("I'll do this later");
    expect(core.callsOf('trigger_microphone_permission')).toHaveLength(0);
    expect(core.callsOf('trigger_system_audio_permission_command')).toHaveLength(0);
    expect(core.callsOf('complete_onboarding')).toEqual([{ model: 'gemma3:1b' }]);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('shows a failed Parakeet download on its card (no toast repeats it over the step), and retries once per 2 s', async () => {
    const core = firstLaunchCore().on('get_onboarding_status', () => storedRecord(3, { parakeet: 'not_downloaded', summary: 'not_downloaded' }));
    await mount();
    core.emit('parakeet-model-download-error', { modelName: PARAKEET, error: 'HTTP status: 503' });
    await settle();
    const transcription = card('Transcription Engine');
    expect(transcription.textContent).toContain('Download Error');
    expect(transcription.textContent).toContain('The model server could not send the model just now (status 503).');
    expect(customToasts.has('download-' + PARAKEET)).toBe(false);

    await click('Try Again');
    expect(card('Transcription Engine').dataset.status).toBe('waiting');
    core.emit('parakeet-model-download-error', { modelName: PARAKEET, error: 'HTTP status: 503' });
    await settle();
    await click('Try Again');
    expect(core.callsOf('parakeet_retry_download')).toEqual([{ modelName: PARAKEET }]);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    await click('Try Again');
    expect(core.callsOf('parakeet_retry_download')).toHaveLength(2);
  });

  it('keeps the step when no Parakeet model exists and its card shows an error', async () => {
    const core = firstLaunchCore().on('get_onboarding_status', () => storedRecord(3, { parakeet: 'not_downloaded', summary: 'not_downloaded' }));
    await mount();
    // The provider counts the model as downloaded (a late "complete"), the card then fails.
    core.emit('parakeet-model-download-complete', { modelName: PARAKEET });
    core.emit('parakeet-model-download-error', { modelName: PARAKEET, error: 'HTTP status: 503' });
    await settle();
    await click('Continue');
    expect(vi.mocked(toast.error)).toHaveBeenCalledWith('Transcription engine required', {
      description: 'Please retry the download before continuing.',
    });
    expect(screen.getByText('Getting things ready')).toBeTruthy();
    expect(core.callsOf('complete_onboarding')).toHaveLength(0);
  });

  it('shows a summary model whose file is missing as an error the card can retry', async () => {
    const core = firstLaunchCore();
    core.on('builtin_ai_download_model', () => Promise.reject('HTTP status: 404'));
    await mount();
    await click('Get Started');
    await click("Let's Go");
    core.emit('builtin-ai-download-progress', { model: 'gemma3:1b', progress: 0, status: 'error', error: 'HTTP status: 404' });
    await settle();
    expect(card('Summary Engine').textContent).toContain('Download Error');
    await click('Try Again');
    // Not the connection's fault: the server has no such file, and nothing goes on downloading.
    expect(card('Summary Engine').textContent).toContain('The model file is not on the download server');
    expect(card('Summary Engine').textContent).toContain('HTTP status: 404');
    expect(document.body.textContent).not.toContain('Download will continue in the background.');
    // Told in the download's own card (no plain toast under its id, which the toast library would
    // merge into the card with its description floating outside).
    expect(vi.mocked(toast.error)).not.toHaveBeenCalledWith('Summary model download retry failed', expect.anything());
  });
});
