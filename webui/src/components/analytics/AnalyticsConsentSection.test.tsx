import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AnalyticsConsentProvider } from '@/contexts/AnalyticsConsentContext';
import Analytics from '@/lib/analytics';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { AnalyticsConsentSection, COPIED_MS, PRIVACY_POLICY_URL } from './AnalyticsConsentSection';

let core: FakeCore;
const order: string[] = [];
beforeEach(() => {
  Analytics.reset();
  order.length = 0;
  core = installFakeCore();
  for (const cmd of [
    'init_analytics', 'disable_analytics', 'identify_user', 'start_analytics_session', 'track_event', 'track_daily_active_user',
    'track_user_first_launch', 'track_analytics_enabled', 'track_analytics_disabled', 'track_analytics_transparency_viewed',
    'open_external_url', 'end_analytics_session',
  ])
    core.on(cmd, () => {
      order.push(cmd);
      return cmd === 'start_analytics_session' ? 'session-1' : null;
    });
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn(async () => undefined) }, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  Analytics.reset();
});

const stored = () => core.stores.get('analytics.json');
async function mount(optedIn: boolean) {
  core.stores.set('analytics.json', new Map<string, unknown>([
    ['analyticsOptedIn', optedIn],
    ['analyticsDefaultOffMigrationV1', true],
    ['user_id', 'user_42'],
  ]));
  render(
    <AnalyticsConsentProvider>
      <AnalyticsConsentSection />
    </AnalyticsConsentProvider>,
  );
  await act(() => flush(60));
}
const toggle = () => screen.getByRole('switch', { name: 'Enable Analytics' }) as HTMLInputElement;

describe('usage analytics consent', () => {
  it('turned on, stores the choice, starts the client and shows the id, whose copy reads "Copied!" for 2 s', async () => {
    await mount(false);
    expect(toggle().checked).toBe(false);
    expect(screen.queryByText('Your User ID')).toBeNull();
    fireEvent.click(toggle());
    await act(() => flush(60));
    expect(stored()?.get('analyticsOptedIn')).toBe(true);
    expect(order).toEqual(expect.arrayContaining(['init_analytics', 'identify_user', 'start_analytics_session']));
    expect(order.at(-1)).toBe('track_analytics_enabled');
    expect(screen.getByText('Your User ID')).toBeTruthy();
    expect(screen.getByText('user_42')).toBeTruthy();

    vi.useFakeTimers();
    fireEvent.click(screen.getByTitle('Copy User ID'));
    await act(() => flush(10));
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith('user_42');
    expect(screen.getByTitle('Copy User ID').textContent).toBe('Copied!');
    await act(async () => {
      vi.advanceTimersByTime(COPIED_MS - 1);
    });
    expect(screen.getByTitle('Copy User ID').textContent).toBe('Copied!');
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByTitle('Copy User ID').textContent).toBe('Copy');
  });

  it('turning off asks first: keeping leaves it on, confirming reports before disabling', async () => {
    await mount(true);
    expect(toggle().checked).toBe(true);
    order.length = 0;
    fireEvent.click(toggle());
    await act(() => flush(10));
    expect(screen.getByRole('dialog', { name: 'What Analytics Collects' })).toBeTruthy();
    expect(order).toEqual(['track_analytics_transparency_viewed']);
    fireEvent.click(screen.getByRole('button', { name: 'Keep Analytics Enabled' }));
    await act(() => flush(10));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toggle().checked).toBe(true);
    expect(stored()?.get('analyticsOptedIn')).toBe(true);

    fireEvent.click(toggle());
    await act(() => flush(10));
    order.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'Confirm: Disable Analytics' }));
    await act(() => flush(30));
    expect(order).toEqual(['track_analytics_disabled', 'disable_analytics']);
    expect(toggle().checked).toBe(false);
    expect(stored()?.get('analyticsOptedIn')).toBe(false);
    expect(screen.queryByText('Your User ID')).toBeNull();
  });

  it('a store that cannot be written puts the switch back', async () => {
    await mount(false);
    core.on('plugin:store|save', () => {
      throw 'read-only file system';
    });
    fireEvent.click(toggle());
    await act(() => flush(30));
    expect(toggle().checked).toBe(false);
    expect(order).not.toContain('track_analytics_enabled');
  });

  it('opens the privacy policy outside the app', async () => {
    await mount(false);
    fireEvent.click(screen.getByRole('button', { name: 'View Privacy Policy' }));
    await act(() => flush(10));
    expect(core.callsOf('open_external_url')).toEqual([{ url: PRIVACY_POLICY_URL }]);
  });
});
