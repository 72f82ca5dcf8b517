import { cleanup, act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  SUMMARY_POLL_LIMIT,
  SUMMARY_POLL_MS,
  SUMMARY_TIMEOUT_ERROR,
  useSidebar,
  type SidebarContextValue,
} from '@/contexts/SidebarContext';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';

let sidebar: SidebarContextValue;
function Probe() {
  sidebar = useSidebar();
  return null;
}

describe('sidebar store', () => {
  let core: FakeCore;
  beforeEach(() => {
    vi.useFakeTimers();
    core = installFakeCore();
    fakeWindowWidth(1200);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  async function mount(path = '/') {
    const view = renderWithProviders(<Probe />, path);
    await act(() => flush(40));
    return view;
  }

  const tick = () => act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS));

  it('ends a job still processing at the 200th tick with the time-out record', async () => {
    core.on('api_get_summary', () => ({ status: 'processing', start: 'p1', meeting_id: 'meeting-1' }));
    await mount();
    const updates: { status: string; error?: string }[] = [];
    act(() => sidebar.startSummaryPolling('meeting-1', 'p1', (u) => void updates.push(u)));
    await act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS * (SUMMARY_POLL_LIMIT - 1)));
    expect(core.callsOf('api_get_summary')).toHaveLength(SUMMARY_POLL_LIMIT - 1);
    expect(updates.every((u) => u.status === 'processing')).toBe(true);
    await tick();
    expect(updates.at(-1)).toEqual({
      status: 'error',
      meetingName: null,
      meeting_id: 'meeting-1',
      start: 'p1',
      end: null,
      data: null,
      error: SUMMARY_TIMEOUT_ERROR,
    });
    await act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS * 5));
    expect(core.callsOf('api_get_summary')).toHaveLength(SUMMARY_POLL_LIMIT - 1);
  });

  it('keeps polling on a first "idle" and on a result of another run, and stops on a later "idle"', async () => {
    const answers = [
      { status: 'idle', start: 'p1' },
      { status: 'completed', start: 'older' },
      { status: 'idle', start: 'p1' },
    ];
    core.on('api_get_summary', () => answers.shift() ?? { status: 'processing', start: 'p1' });
    await mount();
    const handler = vi.fn();
    act(() => sidebar.startSummaryPolling('meeting-1', 'p1', handler));
    await tick();
    await tick();
    await tick();
    expect(handler.mock.calls.map(([u]) => u.status)).toEqual(['idle', 'idle']);
    await tick();
    expect(core.callsOf('api_get_summary')).toHaveLength(3);
  });

  it('drops the late answer of a replaced poller and turns a failure into an error update', async () => {
    let release!: (v: unknown) => void;
    core.on('api_get_summary', () => new Promise((r) => (release = r)));
    await mount();
    const old = vi.fn();
    act(() => sidebar.startSummaryPolling('meeting-1', 'p1', old));
    await tick();
    const fresh = vi.fn();
    core.on('api_get_summary', () => Promise.reject('Meeting not found'));
    act(() => sidebar.startSummaryPolling('meeting-1', 'p2', fresh));
    await act(async () => release({ status: 'completed', start: 'p1' }));
    expect(old).not.toHaveBeenCalled();
    await tick();
    expect(fresh).toHaveBeenCalledWith(expect.objectContaining({ status: 'error', start: 'p2', error: 'Meeting not found' }));
  });

  it('sends a search as typed, and none for a blank query', async () => {
    core.on('api_search_transcripts', () => [{ id: 'meeting-1', title: 'A', matchContext: 'the budget', timestamp: '' }]);
    await mount();
    await act(() => sidebar.searchTranscripts(' budget '));
    expect(sidebar.searchResults).toHaveLength(1);
    await act(() => sidebar.searchTranscripts('   '));
    expect(core.callsOf('api_search_transcripts')).toEqual([{ query: ' budget ' }]);
    expect(sidebar.searchResults).toEqual([]);
  });

  it('lists no meetings when the list command is rejected, and starts recording by event on the home page', async () => {
    await mount();
    expect(sidebar.meetings).toEqual([]);
    expect(sidebar.currentMeeting).toEqual({ id: 'intro-call', title: '+ New Call' });
    const started = vi.fn();
    window.addEventListener('start-recording-from-sidebar', started);
    act(() => sidebar.handleRecordingToggle());
    window.removeEventListener('start-recording-from-sidebar', started);
    expect(started).toHaveBeenCalledTimes(1);
  });

  it('starts collapsed in a narrow window and stays collapsed when widened', async () => {
    const resize = fakeWindowWidth(800);
    await mount();
    expect(sidebar.isCollapsed).toBe(true);
    act(() => resize(1400));
    expect(sidebar.isCollapsed).toBe(true);
    act(() => sidebar.toggleCollapse());
    expect(sidebar.isCollapsed).toBe(false);
    act(() => resize(700));
    expect(sidebar.isCollapsed).toBe(true);
  });
});
