import { cleanup, act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { DELETE_TEXT } from '@/components/layout/MeetingDialogs';
import { SEARCH_COUNT_SETTLE_MS, Sidebar } from '@/components/layout/Sidebar';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { currentLocation, fakeWindowWidth, renderWithProviders } from '@/test/renderShell';

vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }) }));

// The meeting data commands as the core answers them: newest first, one search hit per line.
function fakeMeetingLibrary(core: FakeCore) {
  const meetings: { id: string; title: string; created_at: string; lines: string[] }[] = [];
  let n = 0;
  core
    .on('api_save_transcript', (args) => {
      const id = `meeting-${++n}`;
      meetings.unshift({
        id,
        title: args.meetingTitle as string,
        created_at: `2026-03-0${n}T14:07:09Z`,
        lines: (args.transcripts as { text: string }[]).map((t) => t.text),
      });
      return { status: 'success', message: 'Transcript saved successfully', meeting_id: id };
    })
    .on('api_get_meetings', () => meetings.map(({ id, title, created_at }) => ({ id, title, created_at })))
    .on('api_search_transcripts', ({ query }) =>
      meetings.flatMap((m) =>
        m.lines
          .filter((l) => l.toLowerCase().includes(String(query).toLowerCase()))
          .map((l) => ({ id: m.id, title: m.title, matchContext: l, timestamp: '' })),
      ),
    )
    .on('api_delete_meeting', ({ meetingId }) => {
      const i = meetings.findIndex((m) => m.id === meetingId);
      if (i < 0) throw `Meeting ${meetingId} not found for deletion`;
      meetings.splice(i, 1);
      return null;
    })
    .on('api_save_meeting_title', ({ meetingId, title }) => {
      const m = meetings.find((x) => x.id === meetingId);
      if (m) m.title = title as string;
      return null;
    });
  return meetings;
}

async function saveTranscript(core: FakeCore, title: string, text: string) {
  await core.handlers.get('api_save_transcript')!({ meetingTitle: title, transcripts: [{ text }] });
}

const rowTitles = () =>
  screen
    .queryAllByRole('row')
    .map((row) => within(row).getAllByRole('button')[0]!.textContent?.replace(/Match: .*/, ''));

// Whole-shell renders are slow on a loaded two-core machine.
describe('sidebar', { timeout: 30000 }, () => {
  let core: FakeCore;
  beforeEach(async () => {
    vi.mocked(toast.success).mockClear();
    vi.mocked(toast.error).mockClear();
    core = installFakeCore();
    fakeMeetingLibrary(core);
    fakeWindowWidth(1400);
    await saveTranscript(core, 'Alpha', 'We agreed on the budget for Q3.');
    await saveTranscript(core, 'Beta', 'The Budget review moves to Friday.');
  });

  afterEach(() => cleanup());

  async function mount(path = '/') {
    renderWithProviders(<Sidebar />, path);
    await act(() => flush(40));
  }

  it('lists newest first, searches on every keystroke with match lines, and restores the list when cleared', async () => {
    await mount();
    expect(rowTitles()).toEqual(['Beta', 'Alpha']);
    const box = screen.getByRole('searchbox', { name: 'Search meeting library' });
    for (const text of ['b', 'bu', 'bud']) await act(async () => fireEvent.change(box, { target: { value: text } }));
    expect(core.callsOf('api_search_transcripts')).toEqual([{ query: 'b' }, { query: 'bu' }, { query: 'bud' }]);
    expect(screen.getByText('Match: We agreed on the budget for Q3.')).toBeTruthy();
    expect(screen.getByText('Match: The Budget review moves to Friday.')).toBeTruthy();

    await act(async () => fireEvent.change(box, { target: { value: 'friday' } }));
    expect(rowTitles()).toEqual(['Beta']);
    // A result opens its meeting searched for the same words.
    await act(async () => fireEvent.click(screen.getByText('Match: The Budget review moves to Friday.')));
    expect(currentLocation).toMatch(/^\/meeting-details\?id=[^&]+&match=friday$/);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Clear meeting search' })));
    expect(rowTitles()).toEqual(['Beta', 'Alpha']);
    expect(screen.queryByText(/^Match: /)).toBeNull();
    await act(async () => fireEvent.click(screen.getByText('Alpha')));
    expect(currentLocation).toMatch(/^\/meeting-details\?id=[^&]+$/);
  });

  it('tells a screen reader the count of results once the typing pauses, and nothing without a search', async () => {
    await mount();
    const region = () => document.querySelector('[data-slot="search-count"]')!;
    expect(region().getAttribute('role')).toBe('status');
    expect(region().textContent).toBe('');
    const box = screen.getByRole('searchbox', { name: 'Search meeting library' });
    const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, SEARCH_COUNT_SETTLE_MS + 50)));
    await act(async () => fireEvent.change(box, { target: { value: 'budget' } }));
    await settle();
    expect(region().textContent).toBe('2 conversations');
    await act(async () => fireEvent.change(box, { target: { value: 'friday' } }));
    await settle();
    expect(region().textContent).toBe('1 conversation');
    await act(async () => fireEvent.change(box, { target: { value: 'nothing like it' } }));
    await settle();
    expect(region().textContent).toBe('No matching conversations');
    await act(async () => fireEvent.change(box, { target: { value: '' } }));
    expect(region().textContent).toBe('');
  });

  it('tells meetings of one title apart by their date, and only those', async () => {
    await saveTranscript(core, 'Alpha', 'A second import of the same file.');
    await mount();
    const dates = screen
      .queryAllByRole('row')
      .map((row) => within(row).getAllByRole('button')[0]!.querySelectorAll('.text-xs').length);
    expect(rowTitles().map((t) => t?.startsWith('Alpha'))).toEqual([true, false, true]);
    expect(dates).toEqual([1, 0, 1]);
    const [newer, , older] = screen.queryAllByRole('row').map((row) => within(row).getAllByRole('button')[0]!.textContent);
    expect(newer).not.toBe(older);
  });

  it.each([
    ['newest first', ['invoice', 'in', 'i']],
    ['newest between the older ones', ['i', 'invoice', 'in']],
  ])('ends a fast typed search on the answer to what the box holds (%s)', async (_, order) => {
    await saveTranscript(core, 'Gamma', 'The invoice for March is late.');
    await saveTranscript(core, 'Delta', 'Planning the spring launch.');
    await mount();
    const answer = core.handlers.get('api_search_transcripts')!;
    const held = new Map<string, () => void>();
    core.on(
      'api_search_transcripts',
      (args) => new Promise((resolve) => held.set(String(args.query), () => resolve(answer(args)))),
    );
    const box = screen.getByRole('searchbox', { name: 'Search meeting library' });
    for (const text of ['i', 'in', 'invoice']) await act(async () => fireEvent.change(box, { target: { value: text } }));
    expect(core.callsOf('api_search_transcripts')).toEqual([{ query: 'i' }, { query: 'in' }, { query: 'invoice' }]);
    for (const query of order) await act(async () => held.get(query)!());
    // "in" also finds Delta's "Planning", and "i" Beta's "review ... Friday" too.
    expect(rowTitles()).toEqual(['Gamma']);
    expect(screen.getByText('Match: The invoice for March is late.')).toBeTruthy();
    expect(screen.queryByText('Searching...')).toBeNull();
  });

  it('draws a long library a screen at a time, says where each row stands, and keeps the focused row', async () => {
    for (let i = 3; i <= 200; i++) await saveTranscript(core, `Meeting ${i}`, 'notes');
    // A 600-pixel list of 36-pixel rows: jsdom lays nothing out by itself.
    const sized = ['clientHeight', 'offsetHeight', 'clientWidth', 'offsetWidth'] as const;
    for (const key of sized)
      Object.defineProperty(HTMLElement.prototype, key, {
        configurable: true,
        get(this: HTMLElement) {
          if (key.endsWith('Width')) return 300;
          return this.hasAttribute('data-index') ? 36 : 600;
        },
      });
    try {
      await mount();
      const list = screen.getByRole('grid', { name: 'Conversations' }).parentElement!;
      const drawn = within(list).getAllByRole('row');
      expect(drawn.length).toBeGreaterThan(10);
      expect(drawn.length).toBeLessThan(60);
      expect(screen.getByTestId('conversation-count').textContent).toBe('200');
      expect(drawn[0]!.getAttribute('aria-rowindex')).toBe('1');
      expect(screen.getByRole('grid').getAttribute('aria-rowcount')).toBe('200');
      expect(within(drawn[0]!).getByRole('button', { name: 'Meeting 200' })).toBeTruthy();

      const first = within(drawn[0]!).getByRole('button', { name: 'Meeting 200' });
      act(() => first.focus());
      list.scrollTop = 100 * 36;
      await act(async () => {
        fireEvent.scroll(list);
        await flush(20);
      });
      const after = within(list).getAllByRole('row');
      expect(after.some((row) => Number(row.getAttribute('aria-rowindex')) > 100)).toBe(true);
      expect(first.isConnected).toBe(true);
      expect(document.activeElement).toBe(first);
      // One Tab stop; End reaches the last meeting, drawn though far out of view, and Home the first.
      const tabbable = () => [...screen.getByRole('grid').querySelectorAll('button')].filter((b) => b.tabIndex >= 0);
      expect(tabbable()).toEqual([first]);
      await act(async () => fireEvent.keyDown(first, { key: 'End' }));
      expect(document.activeElement?.closest('[role="row"]')?.getAttribute('aria-rowindex')).toBe('200');
      expect(tabbable()).toEqual([document.activeElement]);
      await act(async () => fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' }));
      expect(document.activeElement?.closest('[role="row"]')?.getAttribute('aria-rowindex')).toBe('199');
      await act(async () => fireEvent.keyDown(document.activeElement!, { key: 'Home' }));
      expect(document.activeElement?.textContent).toBe('Meeting 200');
    } finally {
      for (const key of sized) delete (HTMLElement.prototype as Partial<Record<(typeof sized)[number], number>>)[key];
    }
  });

  it('reaches a meeting’s actions by the arrow keys, F2 and Delete, and opens it by Enter', async () => {
    await mount();
    const beta = screen.getByRole('button', { name: 'Beta' });
    expect(beta.getAttribute('aria-keyshortcuts')).toBe('F2 Delete');
    act(() => beta.focus());
    await act(async () => fireEvent.keyDown(beta, { key: 'ArrowRight' }));
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Edit meeting title');
    await act(async () => fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' }));
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Delete meeting');
    await act(async () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }));
    expect(document.activeElement).toBe(beta);
    await act(async () => fireEvent.keyDown(beta, { key: 'F2' }));
    expect(within(await screen.findByRole('dialog')).getByPlaceholderText('Enter meeting title')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    await act(async () => fireEvent.keyDown(screen.getByRole('button', { name: 'Beta' }), { key: 'Delete' }));
    expect(within(await screen.findByRole('alertdialog')).getByText('Confirm Delete')).toBeTruthy();
  });

  it('shows untrusted titles and excerpts as text', async () => {
    await saveTranscript(core, '<img src=x onerror="window.hacked=1">', '<b>bold</b> plan');
    await mount();
    expect(screen.getByText('<img src=x onerror="window.hacked=1">')).toBeTruthy();
    const box = screen.getByRole('searchbox', { name: 'Search meeting library' });
    await act(async () => fireEvent.change(box, { target: { value: 'plan' } }));
    expect(screen.getByText('Match: <b>bold</b> plan')).toBeTruthy();
    expect(document.querySelector('nav img, nav b')).toBeNull();
  });

  it('deletes after "Confirm Delete" and removes the row with its toast', async () => {
    await mount();
    const row = screen.getAllByRole('row')[1]!;
    fireEvent.click(within(row).getByRole('button', { name: 'Delete meeting' }));
    const dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByText('Confirm Delete')).toBeTruthy();
    // The dialog names the meeting it deletes.
    expect(within(dialog).getByText('“Alpha”')).toBeTruthy();
    expect(within(dialog).getByText(DELETE_TEXT)).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' })));
    expect(core.callsOf('api_delete_meeting')).toEqual([{ meetingId: 'meeting-1' }]);
    expect(rowTitles()).toEqual(['Beta']);
    expect(toast.success).toHaveBeenCalledWith('Meeting removed from the local library', {
      description: 'Recording files, recovery copies and CRM publications are not removed. Manage those copies separately.',
    });
    expect(core.callsOf('api_get_meetings')).toHaveLength(1);
  });

  it('asks the guard before deleting the open meeting, and keeps it when the user declines', async () => {
    await mount();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Beta' })));
    expect(currentLocation).toBe('/meeting-details?id=meeting-2');
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: false }));
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const row = screen.getAllByRole('row')[0]!;
    fireEvent.click(within(row).getByRole('button', { name: 'Delete meeting' }));
    await act(async () => fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete' })));
    off();
    confirm.mockRestore();
    expect(core.callsOf('api_delete_meeting')).toEqual([]);
    expect(rowTitles()).toEqual(['Beta', 'Alpha']);
  });

  it('refuses a blank title and saves a trimmed one', async () => {
    await mount();
    const row = screen.getAllByRole('row')[0]!;
    fireEvent.click(within(row).getByRole('button', { name: 'Edit meeting title' }));
    const input = await screen.findByPlaceholderText('Enter meeting title');
    fireEvent.change(input, { target: { value: '   ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(toast.error).toHaveBeenCalledWith('Meeting title cannot be empty');
    expect(core.callsOf('api_save_meeting_title')).toEqual([]);
    expect(screen.getByRole('dialog')).toBeTruthy();

    fireEvent.change(input, { target: { value: '  Gamma ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(core.callsOf('api_save_meeting_title')).toEqual([{ meetingId: 'meeting-2', title: 'Gamma' }]);
    expect(toast.success).toHaveBeenCalledWith('Meeting title updated successfully');
    expect(rowTitles()).toEqual(['Gamma', 'Alpha']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    [false, 'Recording in progress...'],
    [true, 'Recording paused...'],
  ])('names a running recording on the record button (paused: %s)', async (paused, label) => {
    core.on('get_recording_state', () => ({ is_recording: true, is_paused: paused, is_active: !paused }));
    await mount();
    expect(screen.getByText(label)).toBeTruthy();
  });

  it('navigates from the record button elsewhere without asking the guard', async () => {
    await mount('/people');
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: false }));
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start Recording' })));
    expect(currentLocation).toBe('/');
    expect(sessionStorage.getItem('autoStartRecording')).toBe('true');
    expect(confirm).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Settings' })));
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(currentLocation).toBe('/');
    off();
    confirm.mockRestore();
  });
});
