import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { CLOSE_REQUESTED_EVENT } from '@/core/bridge';
import { flush } from '@/test/fakeCore';
import { deferred } from '@/test/homeCore';
import { installMeetingCore, type MeetingCore } from '@/test/meetingCore';
import { useMeetingTranscriptPages } from '@/pages/meeting-details/useMeetingTranscriptPages';
import { useNavigationGuard } from '@/pages/meeting-details/useNavigationGuard';

let core: MeetingCore;
beforeEach(() => {
  core = installMeetingCore();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const settle = () => act(() => flush(40));
const offsets = () => core.callsOf('api_get_meeting_transcripts').map((a) => a.offset);

describe('transcript paging', () => {
  it('pages by 100 to the end; a request while one runs does nothing, one within 100 ms of the last waits for the gap', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    core.addMeeting('m1', 350);
    const { result } = renderHook(() => useMeetingTranscriptPages('m1'));
    await settle();
    expect(result.current).toMatchObject({ totalCount: 350, hasMore: true, isLoading: false });
    expect(result.current.transcripts).toHaveLength(100);
    const later = (ms: number) => vi.setSystemTime(Date.now() + ms);

    const held = deferred<unknown>();
    const real = core.handlers.get('api_get_meeting_transcripts')!;
    core.on('api_get_meeting_transcripts', async (a) => {
      await held.promise;
      return real(a);
    });
    act(() => result.current.loadMore());
    later(150);
    act(() => result.current.loadMore()); // the first is still running
    held.resolve(null);
    await settle();
    expect(offsets()).toEqual([0, 100]);
    expect(result.current.transcripts).toHaveLength(200);

    act(() => result.current.loadMore()); // 150 ms after the last start
    await settle();
    later(50);
    act(() => result.current.loadMore()); // 50 ms after it: too soon, kept for later
    await settle();
    expect(offsets()).toEqual([0, 100, 200]);
    later(60);
    // The kept ask runs by itself once the gap has passed.
    await vi.waitFor(() => expect(offsets()).toEqual([0, 100, 200, 300]));
    await settle();
    expect(result.current.transcripts).toHaveLength(350);
    expect(result.current.hasMore).toBe(false);
    later(200);
    act(() => result.current.loadMore());
    expect(offsets()).toEqual([0, 100, 200, 300]);
  });

  it('reads a corrected line alone at its place, and all shown lines in one request when the list moved', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const m = core.addMeeting('m1', 250);
    const { result } = renderHook(() => useMeetingTranscriptPages('m1'));
    await settle();
    for (let page = 0; page < 2; page++) {
      vi.setSystemTime(Date.now() + 150);
      act(() => result.current.loadMore());
      await settle();
    }
    expect(result.current.transcripts).toHaveLength(250);
    const reads = () => core.callsOf('api_get_meeting_transcripts').slice(3);

    m.lines[249]!.text = 'Corrected';
    await act(() => result.current.refreshLine('t250'));
    expect(reads()).toEqual([{ meetingId: 'm1', limit: 1, offset: 249 }]);
    expect(result.current.transcripts).toHaveLength(250);
    expect(result.current.transcripts[249]).toMatchObject({ id: 't250', text: 'Corrected' });

    // A line before it went away meanwhile: the line is no longer at its offset.
    m.lines.splice(0, 1);
    m.lines[248]!.text = 'Again';
    await act(() => result.current.refreshLine('t250'));
    expect(reads().slice(1)).toEqual([
      { meetingId: 'm1', limit: 1, offset: 249 },
      { meetingId: 'm1', limit: 250, offset: 0 },
    ]);
    expect(result.current.transcripts.map((t) => t.id)).toEqual(m.lines.map((l) => l.id));
    expect(result.current.transcripts[248]).toMatchObject({ id: 't250', text: 'Again' });
    expect(result.current).toMatchObject({ totalCount: 249, hasMore: false });
  });

  it("drops the first meeting's late answer after switching meetings", async () => {
    core.addMeeting('slow', 3, { title: 'Slow' });
    core.addMeeting('fast', 2, { title: 'Fast' });
    const gate = deferred<unknown>();
    const real = core.handlers.get('api_get_meeting_transcripts')!;
    core.on('api_get_meeting_transcripts', async (a) => {
      if (a.meetingId === 'slow') await gate.promise;
      return real(a);
    });
    const { result, rerender } = renderHook(({ id }) => useMeetingTranscriptPages(id), { initialProps: { id: 'slow' } });
    await settle();
    rerender({ id: 'fast' });
    await settle();
    gate.resolve(null);
    await settle();
    expect(result.current.metadata?.title).toBe('Fast');
    expect(result.current.transcripts.map((t) => t.id)).toEqual(['t1', 't2']);
    expect(result.current.totalCount).toBe(2);
  });
});

describe('window close guard', () => {
  it.each([
    [false, false, 1],
    [true, false, 0],
    [true, true, 1],
  ])('unsaved %s, user agrees %s: the window is destroyed %i times', async (dirty, agree, destroyed) => {
    // The core's side of the guard: the page registers its listener, and the core sends the close
    // request only then; "destroy" lets the close go ahead.
    core.on('plugin:event|listen', () => 7);
    core.on('plugin:event|unlisten', () => null);
    core.on('plugin:window|destroy', () => null);
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty, saving: false }));
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(agree);
    const isUnsaved = () => unsavedChangesGuard.hasUnsavedChanges();
    const { unmount } = renderHook(() => useNavigationGuard(isUnsaved, true));
    await settle();
    expect(core.callsOf('plugin:event|listen')).toEqual([{ event: CLOSE_REQUESTED_EVENT }]);
    core.emit(CLOSE_REQUESTED_EVENT);
    await settle();
    expect(core.callsOf('plugin:window|destroy')).toEqual(Array(destroyed).fill({ label: 'main' }));
    expect(confirm).toHaveBeenCalledTimes(dirty ? 1 : 0);
    unmount();
    await settle();
    expect(core.listenerCount(CLOSE_REQUESTED_EVENT)).toBe(0);
    expect(core.callsOf('plugin:event|unlisten')).toEqual([{ event: CLOSE_REQUESTED_EVENT, eventId: 7 }]);
    off();
  });

  it('a refused back step puts the page back', async () => {
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: false }));
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    const here = window.location.href;
    const later = vi.fn();
    const isUnsaved = () => true;
    const { unmount } = renderHook(() => useNavigationGuard(isUnsaved, false));
    window.addEventListener('popstate', later);
    window.history.pushState(null, '', '/elsewhere');
    window.dispatchEvent(new PopStateEvent('popstate'));
    expect(later).not.toHaveBeenCalled();
    expect(window.location.href).toBe(here);
    window.removeEventListener('popstate', later);
    unmount();
    off();
  });
});
