import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { flush } from '@/test/fakeCore';
import { installMeetingCore, wideWindow, type MeetingCore } from '@/test/meetingCore';
import { renderWithProviders } from '@/test/renderShell';
import { useSidebar } from '@/contexts/SidebarContext';
import { MeetingDetailsPage } from '@/pages/MeetingDetailsPage';
import { mergeContextDocument, documentMessage } from '@/pages/meeting-details/SummaryContextBox';
import { pageStatusOf } from '@/pages/meeting-details/summaryStatus';
import { resetSummaryContextSaves } from '@/pages/meeting-details/useMeetingSummaryContext';
import { OLLAMA_EMPTY_REJECTION, REPLACE_CONFIRMATION } from '@/pages/meeting-details/useSummaryGeneration';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const REPORT = { markdown: '# Weekly sync\n\n- Ship it', MeetingName: 'Weekly sync' };
const PID = '2026-03-05T10:00:00.000000000Z';

let core: MeetingCore;
beforeEach(() => {
  vi.clearAllMocks();
  window.localStorage.clear();
  wideWindow();
  resetSummaryContextSaves();
  core = installMeetingCore();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const settle = () => act(() => flush(100));
async function open(query = '?id=m1') {
  renderWithProviders(<MeetingDetailsPage />, `/meeting-details${query}`);
  await settle();
}
const press = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await settle();
};
const poll = async () => {
  await act(async () => {
    vi.advanceTimersByTime(5000);
    await flush(100);
  });
};

describe('summary status', () => {
  it.each([
    [null, 'idle'],
    [{ status: 'pending', data: null }, 'processing'],
    [{ status: 'processing', data: REPORT }, 'processing'],
    [{ status: 'failed', data: REPORT }, 'error'],
    [{ status: 'error', data: null }, 'error'],
    [{ status: 'completed', data: REPORT }, 'completed'],
    [{ status: 'completed', data: JSON.stringify(REPORT) }, 'completed'],
    [{ status: 'completed', data: { markdown: '<think>plan</think>\nNotes' } }, 'error'],
    [{ status: 'completed', data: { markdown: '   ' } }, 'error'],
    [{ status: 'cancelled', data: REPORT }, 'completed'],
    [{ status: 'cancelled', data: null }, 'idle'],
    [{ status: 'idle', data: null }, 'idle'],
  ])('%j maps to %s', (record, status) => {
    expect(pageStatusOf(record)).toBe(status);
  });
});

describe('summary generation', () => {
  it('runs with the whole transcript, the saved context and the defaults, then shows the polled report', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const m = core.addMeeting('m1', 3);
    m.context = 'Attendees: Ana';
    m.lines[1]!.source = 'mic';
    core.on('speaker_list_names', () => [{ meeting_id: 'm1', speaker: 'system:S1', display_name: 'Dana' }]);
    await open();
    await press(/^Generate AI Summary/);
    expect(toast.info).toHaveBeenCalledWith('Generating summary...', { description: 'Using openai/gpt-4o-mini', duration: 3000 });
    expect(core.callsOf('api_get_meeting_transcripts')).toContainEqual({ meetingId: 'm1', limit: 500, offset: 0 });
    const [args] = core.callsOf('api_process_transcript');
    expect(args).toMatchObject({
      model: 'openai',
      modelName: 'gpt-4o-mini',
      meetingId: 'm1',
      chunkSize: 40000,
      overlap: 1000,
      customPrompt: 'Attendees: Ana',
      templateId: 'standard_meeting',
      summaryLanguage: 'en',
    });
    expect((args!.text as string).split('\n')[0]).toBe('[00:00] [Dana (system:S1)] Line 1');
    expect(screen.getByText('Generating AI Summary...')).toBeTruthy();

    m.summary = { status: 'completed', meetingName: 'x', meeting_id: 'm1', start: PID, end: null, data: REPORT, error: null };
    await poll();
    expect(toast.success).toHaveBeenCalledWith('Summary generated successfully!', {
      description: 'Your meeting summary is ready',
      duration: 4000,
    });
    expect(screen.getByRole('heading', { name: 'Weekly sync', level: 1 })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Regenerate AI Summary' }).textContent).toBe('Regenerate');
  });

  it("shows the stage the run's job is in, and only its own run's", async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    core.addMeeting('m1', 2);
    await open();
    await press(/^Generate AI Summary/);
    expect(screen.getByText('Generating AI Summary...')).toBeTruthy();
    const stage = () => document.querySelector('[data-slot="summary-stage"]')?.textContent;
    const tell = async (payload: object) => {
      await act(async () => {
        core.emit('summary-progress', payload);
        await flush(20);
      });
    };
    await tell({ meeting_id: 'm1', process_id: PID, stage: 'Reading part 2 of 3 of the transcript' });
    expect(stage()).toBe('Reading part 2 of 3 of the transcript');
    await tell({ meeting_id: 'm2', process_id: PID, stage: 'Writing the report' });
    await tell({ meeting_id: 'm1', process_id: 'an older run', stage: 'Checking the report\'s English' });
    expect(stage()).toBe('Reading part 2 of 3 of the transcript');
    await tell({ meeting_id: 'm1', process_id: PID, stage: 'Writing the report' });
    expect(stage()).toBe('Writing the report');
  });

  it('asks before a regeneration replaces the shown report, and keeps it when declined', async () => {
    const m = core.addMeeting('m1', 2);
    m.summary = { status: 'completed', meetingName: null, meeting_id: 'm1', start: 'old', end: null, data: REPORT, error: null };
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await open();
    await press('Regenerate AI Summary');
    expect(asked).toHaveBeenCalledWith(REPLACE_CONFIRMATION);
    expect(core.callsOf('api_process_transcript')).toHaveLength(0);
    expect(toast.info).not.toHaveBeenCalledWith('Regenerating summary...', expect.anything());
    // Nothing started: the report stays, and so does the button that offers to replace it.
    expect(screen.getByRole('button', { name: 'Regenerate AI Summary' }).textContent).toBe('Regenerate');
    expect(screen.queryByText('Generating AI Summary...')).toBeNull();
  });

  it('a regeneration that fails keeps the previous report', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const m = core.addMeeting('m1', 2);
    m.summary = { status: 'completed', meetingName: null, meeting_id: 'm1', start: 'old', end: null, data: REPORT, error: null };
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(true);
    await open();
    await press('Regenerate AI Summary');
    expect(asked).toHaveBeenCalledWith(REPLACE_CONFIRMATION);
    expect(toast.info).toHaveBeenCalledWith('Regenerating summary...', expect.anything());
    // The failed run leaves the stored report in place.
    m.summary = { ...m.summary, status: 'failed', start: PID, error: 'Model went away' };
    await poll();
    expect(toast.error).toHaveBeenCalledWith('Failed to regenerate summary', {
      description: 'Model went away. Your previous summary has been restored.',
    });
    // The report editor loads on first use.
    expect(await screen.findByText(/Ship it/, undefined, { timeout: 10000 })).toBeTruthy();
  });

  it('offers "Save" and "Copy" of a shown report in their own group, also without transcript lines', async () => {
    for (const lines of [0, 2]) {
      const id = `m-${lines}`;
      const m = core.addMeeting(id, lines);
      m.summary = { status: 'completed', meetingName: null, meeting_id: id, start: 'old', end: null, data: REPORT, error: null };
      await open(`?id=${id}`);
      const editingGroup = screen.getByRole('group', { name: 'Summary editing' });
      expect(within(editingGroup).getByRole('button', { name: 'Save summary changes' })).toBeTruthy();
      expect(within(editingGroup).getByRole('button', { name: 'Copy Summary' })).toBeTruthy();
      expect(screen.queryAllByRole('group', { name: 'Summary generation' })).toHaveLength(lines > 0 ? 1 : 0);
      if (lines > 0) {
        const generation = screen.getByRole('group', { name: 'Summary generation' });
        expect(within(generation).queryByRole('button', { name: 'Copy Summary' })).toBeNull();
      }
      cleanup();
    }
  });

  it('a stored run without a process id stops without asking the core', async () => {
    const m = core.addMeeting('m1', 2);
    m.summary = { status: 'processing', meetingName: null, meeting_id: 'm1', start: null, end: null, data: null, error: null };
    await open();
    expect(screen.getByText('Generating AI Summary...')).toBeTruthy();
    await press('Stop summary generation');
    expect(core.callsOf('api_cancel_summary')).toHaveLength(0);
    expect(toast.info).toHaveBeenCalledWith('Summary generation stopped', {
      description: 'You can generate a new summary anytime',
      duration: 3000,
    });
    expect(screen.getByRole('button', { name: /^Generate AI Summary/ })).toBeTruthy();
  });

  it('Stop of a polled run cancels it by its process id', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const m = core.addMeeting('m1', 2);
    m.summary = { status: 'processing', meetingName: null, meeting_id: 'm1', start: PID, end: null, data: null, error: null };
    await open();
    await press('Stop summary generation');
    expect(core.callsOf('api_cancel_summary')).toEqual([{ meetingId: 'm1', processId: PID }]);
    expect(toast.info).toHaveBeenCalledWith('Summary generation stopped', expect.anything());
    const polls = core.callsOf('api_get_summary').length;
    await poll();
    expect(core.callsOf('api_get_summary')).toHaveLength(polls);
  });

  it.each([
    ['builtin-ai', 'builtin_ai_is_model_ready', false, 'Built-in AI model is not ready. Please check model settings.', true],
    ['ollama', 'get_ollama_models', OLLAMA_EMPTY_REJECTION, 'No Ollama models found. Please download gemma3:1b from Model Settings.', false],
    ['ollama', 'get_ollama_models', 'connection refused', 'Failed to validate summary model. Please check model settings.', false],
    ['ollama', 'get_ollama_models', [], 'No Ollama models found. Please download gemma3:1b from Model Settings.', false],
  ])('%s with %s answering %j refuses the run', async (provider, cmd, answer, message, opensDialog) => {
    core.modelConfig = { provider, model: 'gemma3-1b', whisperModel: 'large-v3' };
    core.addMeeting('m1', 2);
    await open();
    core.on(cmd, () => {
      if (typeof answer === 'string') throw answer;
      return answer;
    });
    await press(/^Generate AI Summary/);
    expect(toast.error).toHaveBeenCalledWith(message);
    expect(core.callsOf('api_process_transcript')).toHaveLength(0);
    expect(screen.getByRole('alert', { hidden: true }).textContent).toBe(message);
    expect(screen.queryByRole('dialog', { name: 'Model Settings' }) !== null).toBe(opensDialog);
  });
});

describe('automatic first summary', () => {
  it.each([
    ['&source=recording', 1],
    ['', 0],
  ])('with no model and gemma3:1b installed, "%s" starts %i run', async (source, runs) => {
    window.localStorage.setItem('isAutoSummary', 'true');
    core.modelConfig = null;
    core.on('get_ollama_models', () => [{ name: 'llama3.2:latest' }, { name: 'gemma3:1b' }]);
    core.addMeeting('m1', 2);
    await open(`?id=m1${source}`);
    await settle();
    expect(core.callsOf('api_save_model_config')).toEqual(
      runs ? [{ provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null }] : [],
    );
    const started = core.callsOf('api_process_transcript');
    expect(started).toHaveLength(runs);
    if (runs) expect(started[0]).toMatchObject({ model: 'ollama', modelName: 'gemma3:1b' });
  });
});

describe('summary context', () => {
  it('writes every edit in order and a run sends the text of the save still pending', async () => {
    core.addMeeting('m1', 2);
    let release: () => void = () => undefined;
    core.on('api_save_meeting_summary_context', (a) => {
      if (a.context === 'Goals: launch') return new Promise<null>((r) => (release = () => r(null)));
      return null;
    });
    await open();
    const box = screen.getByPlaceholderText('Add participants, objectives, or other context');
    fireEvent.change(box, { target: { value: 'Goals' } });
    fireEvent.change(box, { target: { value: 'Goals: launch' } });
    await settle();
    expect(screen.getByText('Saving context…')).toBeTruthy();
    await press(/^Generate AI Summary/);
    expect(core.callsOf('api_process_transcript')).toHaveLength(0);
    release();
    await settle();
    expect(core.callsOf('api_save_meeting_summary_context').map((a) => a.context)).toEqual(['Goals', 'Goals: launch']);
    expect(core.callsOf('api_process_transcript')[0]).toMatchObject({ customPrompt: 'Goals: launch' });
    expect(screen.getByText('Context saved for this meeting.')).toBeTruthy();
    expect(screen.getByText(/Summary context · added/)).toBeTruthy();
  });

  it('a refused save keeps the text, says why, and guards leaving until a retry succeeds', async () => {
    core.addMeeting('m1', 2);
    core.on('api_save_meeting_summary_context', () => {
      throw 'Meeting not found';
    });
    await open();
    fireEvent.change(screen.getByPlaceholderText('Add participants, objectives, or other context'), {
      target: { value: 'Budget' },
    });
    await settle();
    expect(screen.getByText('Context was not saved: Meeting not found')).toBeTruthy();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const a = document.createElement('a');
    a.href = '/settings';
    document.body.appendChild(a);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    a.remove();
    expect(confirm).toHaveBeenCalledWith('You have unsaved summary changes. Leave and discard these changes?');
    expect(click.defaultPrevented).toBe(true);

    core.on('api_save_meeting_summary_context', () => null);
    await press('Retry context save / load');
    expect(screen.getByText('Context saved for this meeting.')).toBeTruthy();
  });

  it.each([
    ['an empty', '', 11990, 12000 - 'From notes.txt:\n'.length, 'warning'],
    ['an empty', '', 100, 100, 'info'],
    ['a full', 'x'.repeat(12000), 10, 0, 'warning'],
  ])('a document on %s context of %i characters keeps %i', (_, current, size, kept, kind) => {
    const merge = mergeContextDocument(current, { name: 'notes.txt', text: 'é'.repeat(size) });
    expect(merge.kept).toBe(kept);
    if (kept > 0) expect(Array.from(merge.text).length).toBeLessThanOrEqual(12000);
    expect(documentMessage('notes.txt', merge).kind).toBe(kind);
  });

  it('says how much of a document was added', () => {
    const cut = mergeContextDocument('Agenda  \n', { name: 'plan.md', text: 'a'.repeat(13000) });
    expect(cut.text.startsWith('Agenda\n\nFrom plan.md:\n')).toBe(true);
    expect(documentMessage('plan.md', cut).text).toBe(
      `Added the first ${cut.kept.toLocaleString('en-US')} of 13,000 characters of plan.md: the context limit is 12,000. ` +
        'Remove text you do not need, or paste the most relevant part.',
    );
    expect(documentMessage('plan.md', mergeContextDocument('', { name: 'plan.md', text: 'abc' })).text).toBe(
      'Added plan.md (3 characters). Review it below; it is saved with this meeting.',
    );
  });
});

describe('summary language', () => {
  it('a language kept on this device says so and leads the recents', async () => {
    core.addMeeting('m1', 2);
    core.on('api_save_meeting_summary_language', (a) => ({ language: a.summaryLanguage, storage: 'local_fallback' }));
    await open();
    await press(/^Set summary language/);
    fireEvent.change(screen.getByPlaceholderText('Search language...'), { target: { value: 'germ' } });
    fireEvent.click(screen.getByRole('option', { name: 'German (de)' }));
    await settle();
    expect(core.callsOf('api_save_meeting_summary_language')).toEqual([{ meetingId: 'm1', summaryLanguage: 'de' }]);
    expect(toast.info).toHaveBeenCalledWith('Summary language saved on this device', {
      description: 'This meeting has no recording folder, so the preference cannot be written to meeting metadata.',
    });
    expect(JSON.parse(window.localStorage.getItem('summaryLanguageRecents')!)[0]).toBe('de');
    expect(window.localStorage.getItem('summaryLanguageFallback:m1')).toBe('de');
    expect(screen.getByRole('button', { name: /^Set summary language/ }).title).toBe(
      'Summary language: German (saved on this device)',
    );
  });

  it('a failed save restores the previous language', async () => {
    core.addMeeting('m1', 2);
    core.on('api_save_meeting_summary_language', () => {
      throw 'disk full';
    });
    await open();
    await press(/^Set summary language/);
    fireEvent.click(screen.getByRole('option', { name: 'French (fr)' }));
    await settle();
    expect(toast.error).toHaveBeenCalledWith('Failed to save summary language');
    expect(screen.getByRole('button', { name: /^Set summary language/ }).title).toBe('Summary language: Auto');
    expect(window.localStorage.getItem('summaryLanguageRecents')).toBeNull();
  });
});

describe('the meeting header', () => {
  it('follows a rename made in the sidebar, without a reload', async () => {
    const m = core.addMeeting('m1', 2);
    m.title = 'Weekly sync';
    let rename: ((title: string) => void) | null = null;
    function SidebarRename() {
      const { setMeetings } = useSidebar();
      rename = (title) => setMeetings((list) => list.map((x) => (x.id === 'm1' ? { ...x, title } : x)));
      return null;
    }
    renderWithProviders(
      <>
        <MeetingDetailsPage />
        <SidebarRename />
      </>,
      '/meeting-details?id=m1',
    );
    await settle();
    expect(screen.getByRole('heading', { level: 1, name: 'Weekly sync' })).toBeTruthy();
    act(() => rename!('Budget review'));
    await settle();
    expect(screen.getByRole('heading', { level: 1, name: 'Budget review' })).toBeTruthy();
  });
});

describe('template menu', () => {
  const TEMPLATES = ['Standard', 'Daily standup', 'Interview'].map((name, i) => ({ id: `t${i}`, name, description: `${name} notes` }));

  it('opens by keys on the chosen template, walks with the arrows, chooses with Enter and closes by Escape, Tab or blur', async () => {
    const { render } = await import('@testing-library/react');
    const { TemplateMenu } = await import('@/pages/meeting-details/SummaryPanel');
    const onSelect = vi.fn();
    render(
      <div>
        <TemplateMenu templates={TEMPLATES} selected="t1" onSelect={onSelect} />
        <button type="button">after</button>
      </div>,
    );
    const button = screen.getByRole('button', { name: /Template/ });
    expect(button.getAttribute('aria-haspopup')).toBe('menu');
    expect(button.getAttribute('aria-expanded')).toBe('false');
    const focusedItem = () => (document.activeElement as HTMLElement).textContent;
    button.focus();
    fireEvent.keyDown(button, { key: 'ArrowDown' });
    const menu = screen.getByRole('menu', { name: 'Summary templates' });
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(button.getAttribute('aria-controls')).toBe(menu.id);
    expect(focusedItem()).toBe('Daily standup');
    // One Tab stop in the menu: the items are reached by the arrows.
    expect(within(menu).getAllByRole('menuitemradio').every((el) => el.tabIndex === -1)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(focusedItem()).toBe('Interview');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(focusedItem()).toBe('Standard');
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(focusedItem()).toBe('Interview');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(onSelect).not.toHaveBeenCalled();

    fireEvent.keyDown(button, { key: 'ArrowUp' });
    expect(focusedItem()).toBe('Interview');
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    fireEvent.click(document.activeElement!);
    expect(onSelect).toHaveBeenCalledWith(TEMPLATES[0]);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);

    // The focus leaving closes it.
    fireEvent.click(button);
    expect(screen.getByRole('menu')).toBeTruthy();
    const after = screen.getByRole('button', { name: 'after' });
    fireEvent.blur(document.activeElement!, { relatedTarget: after });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(button.getAttribute('aria-expanded')).toBe('false');
  });
});
