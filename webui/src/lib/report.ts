import { hasVisibleSummaryContent, withoutEvidenceMarker } from '@/lib/summaryContent';

export { EVIDENCE_MARKER, withoutEvidenceMarker } from '@/lib/summaryContent';

export { hasVisibleSummaryContent };

// Stored meeting reports: their three shapes, whether one has anything to show, the links from
// report timestamps to the recording, and the text "Copy" writes. Editor-independent.

export type ReportFormat = 'blocks' | 'markdown' | 'sections' | 'other';
export type Report = Record<string, unknown>;

export interface InlineText {
  type: 'text';
  text: string;
  styles?: Record<string, unknown>;
}
export interface InlineLink {
  type: 'link';
  href: string;
  content: InlineItem[];
}
export type InlineItem = InlineText | InlineLink | { type: string; [key: string]: unknown };

export interface ReportBlock {
  id?: string;
  type: string;
  props?: Record<string, unknown>;
  content?: unknown;
  children?: ReportBlock[];
  [key: string]: unknown;
}

export interface SectionBlock {
  id: string;
  type: 'text' | 'bullet' | 'heading1' | 'heading2';
  content: string;
  color: string;
}

export interface Section {
  title: string;
  blocks: SectionBlock[];
}

const RECORDING_TIME_HREF = /^#recording-time=(\d+(?:\.\d+)?)$/;
const TIMESTAMP_HEADER = /(?:reference.*transcript|segment.*time\s*stamp|time\s*stamp)/i;
const TIMESTAMP = /(?<![\d:])(?:\d{1,3}:)?\d{1,3}:[0-5]\d(?![\d:])/g;
const SECTION_META_KEYS = new Set(['markdown', 'summary_json', '_section_order', 'MeetingName']);

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isSection(value: unknown): value is Section {
  return isPlainObject(value) && typeof value.title === 'string' && Array.isArray(value.blocks);
}

export function reportFormat(report: unknown): ReportFormat {
  if (!isPlainObject(report)) return 'other';
  if (Array.isArray(report.summary_json)) return 'blocks';
  if (typeof report.markdown === 'string') return 'markdown';
  if ('MeetingName' in report || Object.values(report).some(isSection)) return 'sections';
  return 'other';
}

// --- Timestamp links ---------------------------------------------------------------------------

export function recordingTimeOf(href: unknown): number | null {
  if (typeof href !== 'string') return null;
  const m = RECORDING_TIME_HREF.exec(href);
  return m ? Number(m[1]) : null;
}

// "1:02:03" → 3723.
export function timestampSeconds(text: string): number {
  return text.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
}

function inlineItems(cell: unknown): InlineItem[] | null {
  if (Array.isArray(cell)) return cell as InlineItem[];
  if (isPlainObject(cell) && Array.isArray(cell.content)) return cell.content as InlineItem[];
  return null;
}

function withItems(cell: unknown, items: InlineItem[]): unknown {
  return Array.isArray(cell) ? items : { ...(cell as Record<string, unknown>), content: items };
}

export function plainTextOf(items: readonly InlineItem[] | null | undefined): string {
  if (!items) return '';
  return items
    .map((item) => {
      if (item.type === 'text') return (item as InlineText).text ?? '';
      if (item.type === 'link') return plainTextOf((item as InlineLink).content);
      return '';
    })
    .join('');
}

function linkTimestamps(items: InlineItem[]): InlineItem[] {
  const out: InlineItem[] = [];
  for (const item of items) {
    if (item.type !== 'text') {
      out.push(item);
      continue;
    }
    const { text, styles } = item as InlineText;
    let last = 0;
    for (const m of text.matchAll(TIMESTAMP)) {
      const at = m.index ?? 0;
      if (at > last) out.push({ type: 'text', text: text.slice(last, at), styles: { ...styles } });
      out.push({
        type: 'link',
        href: `#recording-time=${timestampSeconds(m[0])}`,
        content: [{ type: 'text', text: m[0], styles: { ...styles } }],
      });
      last = at + m[0].length;
    }
    if (last === 0) out.push(item);
    else if (last < text.length) out.push({ type: 'text', text: text.slice(last), styles: { ...styles } });
  }
  return out;
}

interface TableContent {
  rows: { cells: unknown[] }[];
  [key: string]: unknown;
}

function linkTable(block: ReportBlock): ReportBlock {
  const table = block.content as TableContent | undefined;
  if (!table || !Array.isArray(table.rows) || table.rows.length === 0) return block;
  const header = table.rows[0]?.cells ?? [];
  const columns = new Set<number>();
  header.forEach((cell, i) => {
    if (TIMESTAMP_HEADER.test(plainTextOf(inlineItems(cell)))) columns.add(i);
  });
  if (columns.size === 0) return block;
  const rows = table.rows.map((row, r) =>
    r === 0
      ? row
      : {
          ...row,
          cells: row.cells.map((cell, c) => {
            const items = columns.has(c) ? inlineItems(cell) : null;
            return items ? withItems(cell, linkTimestamps(items)) : cell;
          }),
        },
  );
  return { ...block, content: { ...table, rows } };
}

function mapBlocks(blocks: readonly ReportBlock[], f: (b: ReportBlock) => ReportBlock): ReportBlock[] {
  return blocks.map((block) => {
    const next = f(block);
    return Array.isArray(next.children) ? { ...next, children: mapBlocks(next.children, f) } : next;
  });
}

export function addTimestampLinks(blocks: readonly ReportBlock[]): ReportBlock[] {
  return mapBlocks(blocks, (b) => (b.type === 'table' ? linkTable(b) : b));
}

// Rewrites every inline list of a block (its content, or its table cells).
function mapInline(block: ReportBlock, f: (items: InlineItem[]) => InlineItem[]): ReportBlock {
  if (Array.isArray(block.content)) return { ...block, content: f(block.content as InlineItem[]) };
  const table = block.content as TableContent | undefined;
  if (isPlainObject(table) && Array.isArray(table.rows)) {
    const rows = table.rows.map((row) => ({
      ...row,
      cells: row.cells.map((cell) => {
        const items = inlineItems(cell);
        return items ? withItems(cell, f(items)) : cell;
      }),
    }));
    return { ...block, content: { ...table, rows } };
  }
  return block;
}

function unwrapLinks(items: InlineItem[], keep: (href: string) => boolean): InlineItem[] {
  const out: InlineItem[] = [];
  for (const item of items) {
    if (item.type === 'link') {
      const link = item as InlineLink;
      if (keep(link.href)) out.push(link);
      else out.push(...(link.content ?? []));
    } else out.push(item);
  }
  return out;
}

// Stored reports never hold the recording-time links: they are put back to their text.
export function removeTimestampLinks(blocks: readonly ReportBlock[]): ReportBlock[] {
  return mapBlocks(blocks, (b) => mapInline(b, (items) => unwrapLinks(items, (href) => recordingTimeOf(href) === null)));
}

export function isAllowedLink(href: unknown): boolean {
  if (typeof href !== 'string') return false;
  if (recordingTimeOf(href) !== null) return true;
  try {
    const url = new URL(href);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

// Reports come from a model that read outside text: links other than web and recording-time links
// keep only their text.
export function keepSafeLinks(blocks: readonly ReportBlock[]): ReportBlock[] {
  return mapBlocks(blocks, (b) => mapInline(b, (items) => unwrapLinks(items, isAllowedLink)));
}

// Markdown import treats raw HTML as text: every "<" outside code is escaped so no tag is parsed.
export function escapeRawHtml(markdown: string): string {
  let fence: string | null = null;
  return markdown
    .split('\n')
    .map((line) => {
      const opener = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
      if (fence) {
        if (opener && opener[1]!.startsWith(fence)) fence = null;
        return line;
      }
      if (opener) {
        fence = opener[1]!;
        return line;
      }
      if (/^( {4}|\t)/.test(line)) return line;
      return line
        .split(/(`+[^`]*`+)/)
        .map((part, i) => (i % 2 === 1 ? part : part.replace(/([\\]?)</g, (all, slash) => (slash ? all : '\\<'))))
        .join('');
    })
    .join('\n');
}

// --- Revision tracker --------------------------------------------------------------------------

export interface RevisionTracker {
  readonly revision: number;
  readonly isDirty: boolean;
  edit(): number;
  saved(revision: number): boolean;
}

export function createRevisionTracker(): RevisionTracker {
  let revision = 0;
  let savedRevision = 0;
  return {
    get revision() {
      return revision;
    },
    get isDirty() {
      return revision !== savedRevision;
    },
    edit() {
      revision += 1;
      return revision;
    },
    saved(r) {
      if (r > savedRevision) savedRevision = r;
      return revision === savedRevision;
    },
  };
}

// --- Section reports ---------------------------------------------------------------------------

export function newSectionBlockId(sectionKey: string): string {
  return `${sectionKey}-${Date.now()}-${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`;
}

// Block ids that do not carry their section key are replaced.
export function normalizeSectionReport(report: Report): Report {
  const out: Report = {};
  for (const [key, value] of Object.entries(report)) {
    out[key] = isSection(value)
      ? {
          ...value,
          blocks: value.blocks.map((b) =>
            typeof b.id === 'string' && b.id.includes(key) ? b : { ...b, id: newSectionBlockId(key) },
          ),
        }
      : value;
  }
  return out;
}

export function sectionEntries(report: Report): [string, Section][] {
  return Object.entries(report).filter(
    (entry): entry is [string, Section] => !SECTION_META_KEYS.has(entry[0]) && isSection(entry[1]),
  );
}

export function sectionsToMarkdown(report: Report): string {
  return sectionEntries(report)
    .map(([, s]) => [`## ${s.title}`, '', ...s.blocks.map((b) => `- ${b.content}`)].join('\n'))
    .join('\n\n');
}

// --- Copy ---------------------------------------------------------------------------------------

export interface CopiedMeeting {
  id: string;
  title: string;
  created_at: string;
}

function longDate(date: Date): string {
  return date.toLocaleString('en-US', {
    month: 'long',
    day: 'numeric',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function copyText(meeting: CopiedMeeting, markdown: string, now: Date = new Date()): string {
  return [
    `# Meeting Summary: ${meeting.title}`,
    '',
    `**Meeting ID:** ${meeting.id}`,
    `**Date:** ${longDate(new Date(meeting.created_at))}`,
    `**Copied on:** ${longDate(now)}`,
    '',
    '---',
    '',
    withoutEvidenceMarker(markdown),
  ].join('\n');
}
