// Whether a stored meeting report shows anything to a reader. Reports that still carry a model's
// reasoning tags count as empty, whatever else they hold.
export const REASONING_TAG = /<\/?think(?:ing)?(?:\s+[^>]*)?>/i;

const TEXT_KEYS = ['markdown', 'text', 'content'];
const NESTED_KEYS = ['summary_json', 'children', 'content', 'blocks'];

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonBlank = (v: unknown) => typeof v === 'string' && v.trim() !== '';

function hasReasoning(value: unknown): boolean {
  if (Array.isArray(value)) return value.some(hasReasoning);
  if (!isObject(value)) return false;
  for (const key of TEXT_KEYS) if (typeof value[key] === 'string' && REASONING_TAG.test(value[key])) return true;
  return NESTED_KEYS.some((key) => typeof value[key] === 'object' && value[key] !== null && hasReasoning(value[key]));
}

function anyText(value: unknown): boolean {
  if (nonBlank(value)) return true;
  if (Array.isArray(value)) return value.some(anyText);
  if (!isObject(value)) return false;
  return anyText(value.text) || anyText(value.content) || anyText(value.children);
}

// A report given as JSON text is read first; text that does not parse is no report.
export function parseSummaryReport(report: unknown): Json | null {
  let value = report;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  return isObject(value) ? value : null;
}

export function hasVisibleSummaryContent(report: unknown): boolean {
  const value = parseSummaryReport(report);
  if (!value || hasReasoning(value)) return false;
  if ('markdown' in value) return nonBlank(value.markdown);
  if ('summary_json' in value) return anyText(value.summary_json);
  return Object.entries(value).some(
    ([key, section]) =>
      key !== 'MeetingName' &&
      key !== '_section_order' &&
      isObject(section) &&
      Array.isArray(section.blocks) &&
      section.blocks.some((b) => isObject(b) && nonBlank(b.content)),
  );
}

// The core marks where its evidence appendix begins with an HTML comment. It stays in the stored
// report for the core; the editor, the copy and the text shown never carry it.
export const EVIDENCE_MARKER = '<!-- quorvantelix:source-evidence -->';

export function withoutEvidenceMarker(markdown: string): string {
  if (!markdown.includes(EVIDENCE_MARKER)) return markdown;
  return markdown
    .split('\n')
    .flatMap((line) => {
      if (!line.includes(EVIDENCE_MARKER)) return [line];
      const rest = line.split(EVIDENCE_MARKER).join('');
      return rest.trim() === '' ? [] : [rest];
    })
    .join('\n');
}

// The report as plain text, for showing it read-only: its Markdown, else its sections' blocks.
export function summaryPlainText(report: unknown): string {
  const value = parseSummaryReport(report);
  if (!value) return '';
  if (typeof value.markdown === 'string') return withoutEvidenceMarker(value.markdown);
  const lines: string[] = [];
  const walk = (v: unknown) => {
    if (typeof v === 'string') lines.push(v);
    else if (Array.isArray(v)) v.forEach(walk);
    else if (isObject(v)) {
      if (typeof v.text === 'string') lines.push(v.text);
      walk(v.content);
      walk(v.children);
    }
  };
  if (Array.isArray(value.summary_json)) {
    walk(value.summary_json);
    return lines.join('\n');
  }
  for (const [key, section] of Object.entries(value)) {
    if (key === 'MeetingName' || key === '_section_order' || !isObject(section)) continue;
    if (typeof section.title === 'string') lines.push(section.title);
    if (Array.isArray(section.blocks)) for (const b of section.blocks) if (isObject(b)) walk(b.content);
  }
  return lines.join('\n');
}
