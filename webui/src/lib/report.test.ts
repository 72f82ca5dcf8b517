import { describe, expect, it } from 'vitest';
import {
  addTimestampLinks,
  copyText,
  createRevisionTracker,
  escapeRawHtml,
  hasVisibleSummaryContent,
  keepSafeLinks,
  normalizeSectionReport,
  removeTimestampLinks,
  reportFormat,
  sectionsToMarkdown,
  withoutEvidenceMarker,
  type ReportBlock,
} from './report';

const text = (t: string) => ({ type: 'text', text: t, styles: {} });
const para = (t: string): ReportBlock => ({ id: 'p', type: 'paragraph', props: {}, content: [text(t)], children: [] });
const table = (rows: string[][]): ReportBlock => ({
  id: 't',
  type: 'table',
  props: {},
  content: { type: 'tableContent', rows: rows.map((r) => ({ cells: r.map((c) => [text(c)]) })) },
  children: [],
});
const cells = (b: ReportBlock) => (b.content as { rows: { cells: unknown[][] }[] }).rows.map((r) => r.cells);

describe('visible content', () => {
  it.each([
    ['markdown text', { markdown: '# Notes\n- one' }, true],
    ['blank markdown', { markdown: '  \n ' }, false],
    ['markdown that is not text', { markdown: 5 }, false],
    ['think tags before notes', { markdown: '<think>plan the answer</think>\n# Notes' }, false],
    ['thinking tag with attributes', { markdown: '<Thinking mode="x">' }, false],
    ['block text', { summary_json: [para('hello')] }, true],
    ['empty blocks', { summary_json: [para('  ')] }, false],
    ['nested block text', { summary_json: [{ type: 'p', content: [], children: [para('deep')] }] }, true],
    ['tag inside blocks', { summary_json: [para('</think>')] }, false],
    ['section with text', { MeetingName: 'x', s1: { title: 'A', blocks: [{ content: 'x' }] } }, true],
    ['only empty sections', { MeetingName: 'x', s1: { title: 'A', blocks: [{ content: ' ' }] } }, false],
    ['JSON text', '{"markdown":"ok"}', true],
    ['unparsable text', '{nope', false],
    ['an array', [{ markdown: 'x' }], false],
    ['null', null, false],
  ])('%s', (_, report, visible) => {
    expect(hasVisibleSummaryContent(report)).toBe(visible);
  });

  it('tells the stored shapes apart', () => {
    expect(reportFormat({ summary_json: [], markdown: 'x' })).toBe('blocks');
    expect(reportFormat({ markdown: 'x' })).toBe('markdown');
    expect(reportFormat({ MeetingName: 'x' })).toBe('sections');
    expect(reportFormat({ a: { title: 't', blocks: [] } })).toBe('sections');
    expect(reportFormat({ other: 1 })).toBe('other');
  });
});

describe('timestamp links', () => {
  it.each([
    ['12:05', ['#recording-time=725']],
    ['1:02:03', ['#recording-time=3723']],
    ['at 0:07 and 10:59', ['#recording-time=7', '#recording-time=659']],
    ['2025:12', []],
    ['12:60', []],
    ['1:2:3:45', []],
    ['12:05.5', ['#recording-time=725']],
  ])('%s links to %j', (cell, hrefs) => {
    const [linked] = addTimestampLinks([table([['Topic', 'Time stamp'], ['x', cell]])]);
    const row = cells(linked!)[1]![1] as { type: string; href?: string }[];
    expect(row.filter((i) => i.type === 'link').map((i) => i.href)).toEqual(hrefs);
  });

  it('links only the columns under a timestamp header, never the header row, and keeps the text', () => {
    const [linked] = addTimestampLinks([
      table([
        ['Segment time stamp 1:00', 'Note'],
        ['3:00 start', '4:00'],
      ]),
    ]);
    const [header, row] = cells(linked!);
    expect((header![0] as { type: string }[]).every((i) => i.type === 'text')).toBe(true);
    expect(row![0]).toEqual([
      { type: 'link', href: '#recording-time=180', content: [text('3:00')] },
      text(' start'),
    ]);
    expect(row![1]).toEqual([text('4:00')]);
    expect(removeTimestampLinks([linked!])).toEqual([
      {
        ...linked,
        content: {
          ...(linked!.content as object),
          rows: [
            { cells: [[text('Segment time stamp 1:00')], [text('Note')]] },
            { cells: [[text('3:00'), text(' start')], [text('4:00')]] },
          ],
        },
      },
    ]);
  });

  it('leaves tables without a timestamp header and other blocks alone', () => {
    const blocks = [table([['Topic'], ['12:05']]), para('12:05')];
    expect(addTimestampLinks(blocks)).toEqual(blocks);
  });
});

describe('links and raw HTML from a model', () => {
  it('keeps web and recording-time links and unwraps the rest', () => {
    const link = (href: string) => ({ type: 'link', href, content: [text(href)] });
    const block: ReportBlock = {
      type: 'paragraph',
      content: [link('javascript:alert(1)'), link('https://example.test/'), link('#recording-time=3'), link('file:///etc')],
    };
    const [safe] = keepSafeLinks([block]);
    expect(safe!.content).toEqual([
      text('javascript:alert(1)'),
      link('https://example.test/'),
      link('#recording-time=3'),
      text('file:///etc'),
    ]);
  });

  it.each([
    ['<img src=x onerror=alert(1)>', '\\<img src=x onerror=alert(1)>'],
    ['a `<b>` code', 'a `<b>` code'],
    ['```\n<div>\n```\n<p>', '```\n<div>\n```\n\\<p>'],
    ['already \\<escaped', 'already \\<escaped'],
  ])('escapes %j', (markdown, escaped) => {
    expect(escapeRawHtml(markdown)).toBe(escaped);
  });
});

describe('revision tracker', () => {
  it('stays dirty when an edit arrives during a save', () => {
    const t = createRevisionTracker();
    expect(t.isDirty).toBe(false);
    t.edit();
    const during = t.revision;
    t.edit();
    expect(t.saved(during)).toBe(false);
    expect(t.isDirty).toBe(true);
    expect(t.saved(t.revision)).toBe(true);
    expect(t.saved(during)).toBe(true);
  });
});

describe('section reports', () => {
  it('replaces ids without their section key and renders Markdown', () => {
    const report = normalizeSectionReport({
      MeetingName: 'Sync',
      _section_order: ['notes'],
      notes: {
        title: 'Notes',
        blocks: [
          { id: 'notes-1', type: 'text', content: 'one', color: 'default' },
          { id: 'x', type: 'bullet', content: 'two', color: 'default' },
        ],
      },
    });
    const ids = (report.notes as { blocks: { id: string }[] }).blocks.map((b) => b.id);
    expect(ids[0]).toBe('notes-1');
    expect(ids[1]).toMatch(/^notes-\d+-[0-9a-z]{9}$/);
    expect(sectionsToMarkdown(report)).toBe('## Notes\n\n- one\n- two');
  });
});

describe('copy text', () => {
  it('heads the Markdown with the meeting title, id and dates', () => {
    const out = copyText(
      { id: 'm-1', title: 'Weekly', created_at: '2026-03-04T10:30:00' },
      '# Notes',
      new Date('2026-03-05T09:05:00'),
    );
    expect(out).toBe(
      '# Meeting Summary: Weekly\n\n**Meeting ID:** m-1\n**Date:** March 4, 2026 at 10:30 AM\n' +
        '**Copied on:** March 5, 2026 at 09:05 AM\n\n---\n\n# Notes',
    );
  });

  it("never carries the core's evidence marker, on a line of its own or inside one", () => {
    const marker = '<!-- quorvantelix:source-evidence -->';
    const cases: [string, string][] = [
      [`# Notes\n\n${marker}\n_Figures said in the meeting but not in this summary:_`, '# Notes\n\n_Figures said in the meeting but not in this summary:_'],
      [`- one${marker}\n- two`, '- one\n- two'],
      ['# Notes without it', '# Notes without it'],
    ];
    for (const [stored, shown] of cases) {
      expect(withoutEvidenceMarker(stored)).toBe(shown);
      expect(copyText({ id: 'm', title: 't', created_at: '2026-03-04T10:30:00' }, stored)).not.toContain('source-evidence');
    }
  });
});
