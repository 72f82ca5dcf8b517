import { beforeEach, describe, expect, it } from 'vitest';
import { readAnalyticsChoice } from '@/contexts/AnalyticsConsentContext';
import Analytics, { classifyTranscriptionError } from '@/lib/analytics';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';

const ANALYTICS_COMMANDS = /^(track_|identify_user|start_analytics_session|end_analytics_session)/;

describe('analytics client', () => {
  let core: FakeCore;
  beforeEach(() => {
    Analytics.reset();
    core = installFakeCore();
    for (const cmd of ['init_analytics', 'disable_analytics', 'track_event', 'track_summary_generation_completed'])
      core.on(cmd, () => null);
    core.on('start_analytics_session', () => 'session-1');
  });

  const sent = () => core.calls.filter((c) => ANALYTICS_COMMANDS.test(c.cmd));

  it('sends nothing before init has succeeded', async () => {
    core.on('init_analytics', () => Promise.reject('offline'));
    await expect(Analytics.init()).rejects.toBe('offline');
    await Analytics.track('page_view_home', { page: 'home' });
    await Analytics.trackButtonClick('start_recording', 'sidebar');
    await Analytics.trackMeetingDeleted('meeting-1');
    await Analytics.trackTranscriptionError('Invalid API key');
    await Analytics.identify('user_1');
    expect(await Analytics.startSession('user_1')).toBeNull();
    expect(sent()).toEqual([]);
  });

  it('reports each transcription error code once per analytics session, never a cool-down', async () => {
    await Analytics.init();
    await Analytics.trackTranscriptionError('Invalid API key');
    await Analytics.trackTranscriptionError('HTTP 401 Unauthorized: invalid api key');
    await Analytics.trackTranscriptionError('Engine cooling down, retry later');
    await Analytics.trackTranscriptionError('model in cool-down');
    await Analytics.startSession('user_1');
    await Analytics.trackTranscriptionError('invalid api key');
    const codes = core.callsOf('track_event').map((a) => (a.properties as Record<string, string>).error_code);
    expect(codes).toEqual(['auth_rejected', 'auth_rejected']);
  });

  it.each([
    ['cooldown reached', null],
    ['Authentication failed for provider', 'auth_rejected'],
    ['ORT error: bad shape', 'ort_failed'],
    ['decoder crashed', 'transcription_failed'],
  ])('classifies %s as %s', (text, code) => {
    expect(classifyTranscriptionError(text)).toBe(code);
  });

  it('sends texts only, a button without location as just the button, and whole seconds', async () => {
    await Analytics.init();
    await Analytics.trackButtonClick('save_changes');
    await Analytics.track('x', { count: 3, flag: true });
    await Analytics.trackSummaryGenerationCompleted('ollama', 'llama3.2:latest', true, 12.9);
    expect(core.callsOf('track_event')).toEqual([
      { eventName: 'button_click_save_changes', properties: { button: 'save_changes' } },
      { eventName: 'x', properties: { count: '3', flag: 'true' } },
    ]);
    expect(core.callsOf('track_summary_generation_completed')[0]).toMatchObject({ durationSeconds: 12 });
  });

  it('keeps a user id in session storage when the store file cannot be used', async () => {
    core.on('plugin:store|load', () => Promise.reject('store unavailable'));
    sessionStorage.clear();
    const first = await Analytics.getPersistentUserId();
    expect(first).toMatch(/^user_\d+_[0-9a-z]{1,9}$/);
    expect(await Analytics.getPersistentUserId()).toBe(first);
    expect(sessionStorage.getItem('is_first_launch')).toBe('true');
  });
});

describe('analytics consent', () => {
  it.each([
    [{ analyticsOptedIn: true }, false],
    [{ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true }, true],
    [{ analyticsOptedIn: 'yes', analyticsDefaultOffMigrationV1: true }, false],
    [{}, false],
  ])('a store holding %o starts opted %s', async (stored, optedIn) => {
    const core = installFakeCore();
    core.stores.set('analytics.json', new Map(Object.entries(stored)));
    expect(await readAnalyticsChoice()).toBe(optedIn);
    const file = core.stores.get('analytics.json')!;
    expect(file.get('analyticsDefaultOffMigrationV1')).toBe(true);
    if (!('analyticsDefaultOffMigrationV1' in stored)) expect(file.get('analyticsOptedIn')).toBe(false);
  });
});
