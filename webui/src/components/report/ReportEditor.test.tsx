import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { ReportActions, ReportPanel } from '@/components/report/ReportPanel';
import { useReportEditing } from '@/components/report/useReportEditing';
import type { Report } from '@/lib/report';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

// The page's layout is not laid out under jsdom; the editor's scroll-into-view asks for rectangles.
const noRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
const noRect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0, toJSON: () => ({}) }) as DOMRect;
for (const proto of [Range.prototype, Text.prototype, Element.prototype] as unknown as Record<string, unknown>[]) {
  proto.getClientRects ??= noRects;
  proto.getBoundingClientRect ??= noRect;
}

const MEETING = { id: 'm1', title: 'Weekly sync', created_at: '2026-03-04T10:30:00' };
const REPORT_MD = [
  '# Notes',
  '',
  'Raw <img src=x onerror=alert(1)> and [bad](javascript:alert(1)) and [site](https://example.test/).',
  '',
  '| Topic | Time stamp |',
  '| --- | --- |',
  '| Budget | 12:05 |',
  '| Year | 2025:12 |',
].join('\n');

function Harness({ initial, onSeek = () => undefined }: { initial: Report; onSeek?: (s: number) => void }) {
  const editing = useReportEditing(MEETING, initial);
  return (
    <div>
      <ReportActions editing={editing} />
      <span data-testid="dirty">{String(editing.isDirty)}</span>
      <button type="button" onClick={() => editing.setAiSummary({ markdown: '# Replaced' })}>
        outside
      </button>
      <ReportPanel meetingId={MEETING.id} editing={editing} onSeek={onSeek} />
    </div>
  );
}

describe('report editor', { timeout: 30000 }, () => {
  let core: FakeCore;
  let saved: Report[];
  beforeEach(() => {
    saved = [];
    vi.mocked(toast.success).mockClear();
    vi.mocked(toast.error).mockClear();
    core = installFakeCore()
      .on('api_save_meeting_summary', (a) => {
        saved.push(a.summary as Report);
        return null;
      })
      .on('open_external_url', () => null);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: vi.fn(async () => undefined) } });
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  const settle = () => act(() => flush(40));
  const editorRoot = async () => {
    await waitFor(() => expect(document.querySelector('[contenteditable="true"]')).toBeTruthy(), { timeout: 20000 });
    return document.querySelector('[contenteditable="true"]') as HTMLElement;
  };

  it('imports Markdown with HTML as text, safe links only and timestamps that seek', async () => {
    const onSeek = vi.fn();
    render(<Harness initial={{ markdown: REPORT_MD }} onSeek={onSeek} />);
    const root = await editorRoot();
    expect(root.querySelector('img')).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror=alert(1)>');
    const hrefs = [...root.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(hrefs).toEqual(['https://example.test/', '#recording-time=725']);
    expect(screen.getByTestId('dirty').textContent).toBe('false');
    fireEvent.click(root.querySelector('a[href="#recording-time=725"]')!);
    expect(onSeek).toHaveBeenCalledWith(725);
    fireEvent.click(root.querySelector('a[href^="https:"]')!);
    await settle();
    expect(core.callsOf('open_external_url')).toEqual([{ url: 'https://example.test/' }]);
  });

  // Types at the end of the document through the editor's own command layer.
  const typeAtEnd = (root: HTMLElement, text: string) =>
    act(() => {
      (root as unknown as { editor: { commands: { focus(at: string): void; insertContent(t: string): void } } }).editor.commands.focus('end');
      (root as unknown as { editor: { commands: { insertContent(t: string): void } } }).editor.commands.insertContent(text);
    });
  const save = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Save summary changes' }));
    await settle();
  };

  it('saves blocks with their Markdown, without the timestamp links, and keeps outside reports out meanwhile', async () => {
    render(<Harness initial={{ markdown: REPORT_MD }} />);
    const root = await editorRoot();
    await typeAtEnd(root, ' Edited');
    expect(screen.getByTestId('dirty').textContent).toBe('true');
    fireEvent.click(screen.getByText('outside'));
    await settle();
    expect(root.textContent).not.toContain('Replaced');
    await save();
    expect(toast.success).toHaveBeenCalledWith('Changes saved successfully');
    expect(saved).toHaveLength(1);
    const [stored] = saved;
    expect(Object.keys(stored!)).toEqual(['summary_json', 'markdown']);
    expect(JSON.stringify(stored!.summary_json)).not.toContain('#recording-time=');
    expect(stored!.markdown).toContain('12:05');
    expect(stored!.markdown).toContain('Edited');
    expect(stored!.markdown).not.toContain('#recording-time=');
    expect(screen.getByTestId('dirty').textContent).toBe('false');
    fireEvent.click(screen.getByText('outside'));
    await waitFor(() => expect(document.querySelector('[contenteditable]')?.textContent).toContain('Replaced'));
  });

  it('keeps an edit made during a save unsaved, and the next save writes it', async () => {
    let release: () => void = () => undefined;
    core.on('api_save_meeting_summary', (a) => {
      saved.push(a.summary as Report);
      return new Promise<null>((resolve) => (release = () => resolve(null)));
    });
    render(<Harness initial={{ markdown: '# Notes\n\nfirst' }} />);
    const root = await editorRoot();
    await typeAtEnd(root, ' one');
    fireEvent.click(screen.getByRole('button', { name: 'Save summary changes' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Saving summary' })).toHaveProperty('disabled', true);
    await typeAtEnd(root, ' two');
    release();
    await settle();
    expect(screen.getByTestId('dirty').textContent).toBe('true');
    await save();
    release();
    await settle();
    expect(saved.map((s) => String(s.markdown).includes('two'))).toEqual([false, true]);
    expect(screen.getByTestId('dirty').textContent).toBe('false');
  });

  it('stores only the blocks when the Markdown export fails, and reports a refused save', async () => {
    render(<Harness initial={{ summary_json: [{ type: 'paragraph', content: [{ type: 'text', text: 'kept', styles: {} }] }], markdown: 'kept' }} />);
    const root = await editorRoot();
    const { BlockNoteEditor } = await import('@blocknote/core');
    vi.spyOn(BlockNoteEditor.prototype, 'blocksToMarkdownLossy').mockImplementation(() => {
      throw new Error('no export');
    });
    await typeAtEnd(root, ' more');
    await save();
    expect(Object.keys(saved[0]!)).toEqual(['summary_json']);

    core.on('api_save_meeting_summary', () => {
      throw 'Summary contains no visible content or model reasoning markers and was not saved.';
    });
    await typeAtEnd(root, ' again');
    await save();
    expect(toast.error).toHaveBeenCalledWith('Failed to save changes', {
      description: 'Summary contains no visible content or model reasoning markers and was not saved.',
    });
    expect(screen.getByTestId('dirty').textContent).toBe('true');
  });

  it('copies the report under a heading with the meeting id and dates', async () => {
    render(<Harness initial={{ markdown: REPORT_MD }} />);
    await editorRoot();
    fireEvent.click(screen.getByRole('button', { name: 'Copy Summary' }));
    await settle();
    const written = vi.mocked(navigator.clipboard.writeText).mock.calls[0]![0];
    expect(written.startsWith('# Meeting Summary: Weekly sync\n\n**Meeting ID:** m1\n**Date:** March 4, 2026')).toBe(true);
    expect(written).toContain('\n---\n');
    expect(written).toContain('12:05');
    expect(written).not.toContain('#recording-time=');
    expect(toast.success).toHaveBeenCalledWith('Summary copied to clipboard');
  });

  it('refuses to copy a report without visible content', async () => {
    render(<Harness initial={{ markdown: '<think>plan</think>' }} />);
    await editorRoot();
    fireEvent.click(screen.getByRole('button', { name: 'Copy Summary' }));
    await settle();
    expect(toast.error).toHaveBeenCalledWith('No summary content available to copy');
    expect(navigator.clipboard.writeText).not.toHaveBeenCalled();
  });
});

describe('section editor', { timeout: 30000 }, () => {
  let saved: Report[];
  beforeEach(() => {
    saved = [];
    installFakeCore().on('api_save_meeting_summary', (a) => {
      saved.push(a.summary as Report);
      return null;
    });
  });
  afterEach(() => cleanup());

  const SECTIONS: Report = {
    MeetingName: 'Old name',
    notes: {
      title: 'Notes',
      blocks: [
        { id: 'notes-1', type: 'text', content: 'alpha', color: 'default' },
        { id: 'notes-2', type: 'bullet', content: 'beta', color: 'default' },
      ],
    },
  };
  const blocks = () => screen.getAllByRole('textbox', { name: 'Block text' }) as HTMLTextAreaElement[];

  it('offers the block commands for "/" at the end and Escape leaves the text', async () => {
    render(<Harness initial={SECTIONS} />);
    const first = blocks()[0]!;
    first.setSelectionRange(5, 5);
    fireEvent.keyDown(first, { key: '/' });
    expect(screen.getAllByRole('option').map((o) => o.querySelector('span')!.textContent)).toEqual([
      'Text',
      'Bullet List',
      'Heading 1',
      'Heading 2',
    ]);
    fireEvent.keyDown(first, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(blocks()[0]!.value).toBe('alpha');
    blocks()[0]!.setSelectionRange(5, 5);
    fireEvent.keyDown(blocks()[0]!, { key: '/' });
    fireEvent.keyDown(blocks()[0]!, { key: 'ArrowDown' });
    fireEvent.keyDown(blocks()[0]!, { key: 'ArrowDown' });
    fireEvent.keyDown(blocks()[0]!, { key: 'Enter' });
    expect(blocks()[0]!.value).toBe('');
    expect(blocks()[0]!.className).toContain('text-2xl');
  });

  it('splits with Enter, joins with Backspace, undoes, and saves with the page title', async () => {
    render(<Harness initial={SECTIONS} />);
    blocks()[1]!.setSelectionRange(2, 2);
    fireEvent.keyDown(blocks()[1]!, { key: 'Enter' });
    expect(blocks().map((b) => b.value)).toEqual(['alpha', 'be', 'ta']);
    blocks()[2]!.setSelectionRange(0, 0);
    fireEvent.keyDown(blocks()[2]!, { key: 'Backspace' });
    expect(blocks().map((b) => b.value)).toEqual(['alpha', 'beta']);
    fireEvent.keyDown(blocks()[0]!, { key: 'z', ctrlKey: true });
    expect(blocks().map((b) => b.value)).toEqual(['alpha', 'be', 'ta']);
    fireEvent.keyDown(blocks()[0]!, { key: 'z', ctrlKey: true, shiftKey: true });
    expect(blocks().map((b) => b.value)).toEqual(['alpha', 'beta']);
    expect(screen.getByTestId('dirty').textContent).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Save summary changes' }));
    await act(() => flush(40));
    expect(Object.keys(saved[0]!)[0]).toBe('MeetingName');
    expect(saved[0]!.MeetingName).toBe('Weekly sync');
    expect(screen.getByTestId('dirty').textContent).toBe('false');
  });
});
