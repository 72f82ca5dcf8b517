// The Deep reading on the meeting page as it runs: the page's second-pass state feeds the transcript
// rows, which show the Deep text with its mark.
import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '@/test/fakeCore';
import { installMeetingCore, wideWindow, type MeetingCore } from '@/test/meetingCore';
import { renderWithProviders } from '@/test/renderShell';
import { MeetingDetailsPage } from '@/pages/MeetingDetailsPage';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const RUN = { meeting_id: 'm1', engine: 'whisper-large-v3', status: 'done', covered_seconds: 60, total_seconds: 60, error: null };

let core: MeetingCore;
beforeEach(() => {
  window.localStorage.clear();
  wideWindow();
  core = installMeetingCore();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const settle = () => act(() => flush(100));
const textOf = (line: string) => screen.getByText(line, { selector: '.qv-segment-text' });

describe('Deep text in the transcript rows', () => {
  it('marks the lines that show their Deep reading, and only in the Deep view', async () => {
    core.addMeeting('m1', 3);
    core.on('get_deep_transcript', () => ({ run: RUN, lines: [{ transcript_id: 't2', deep_text: 'Line two, heard again.' }], running: false }));
    renderWithProviders(<MeetingDetailsPage />, '/meeting-details?id=m1');
    await settle();
    expect(textOf('Line 2').dataset.deep).toBeUndefined();

    fireEvent.click(screen.getByRole('radio', { name: 'Deep' }));
    await settle();
    expect(textOf('Line two, heard again.').dataset.deep).toBe('true');
    expect(textOf('Line 1').dataset.deep).toBeUndefined();
    expect(textOf('Line 3').dataset.deep).toBeUndefined();
    expect(screen.queryByText('Line 2', { selector: '.qv-segment-text' })).toBeNull();

    // A line the running job improves is marked at once.
    await act(async () => {
      core.emit('deep-transcript-progress', { ...RUN, status: 'running', seconds_left: 10, updated: [{ transcript_id: 't3', deep_text: 'Line three, better.' }] });
      await flush(50);
    });
    expect(textOf('Line three, better.').dataset.deep).toBe('true');

    fireEvent.click(screen.getByRole('radio', { name: 'Live' }));
    await settle();
    for (const line of ['Line 1', 'Line 2', 'Line 3']) expect(textOf(line).dataset.deep).toBeUndefined();
  });
});
