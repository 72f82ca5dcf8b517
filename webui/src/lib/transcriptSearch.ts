// Searching the lines a transcript view shows.

export interface SearchableSegment {
  text: string;
  source?: string | null;
}

// What a segment is searched by, lower-cased once per segment: a meeting loaded page by page for a
// search is filtered again after every page.
const haystacks = new WeakMap<SearchableSegment, string>();
function haystackOf(segment: SearchableSegment): string {
  let text = haystacks.get(segment);
  if (text === undefined) {
    text = `${segment.text} ${segment.source ?? ''}`.toLocaleLowerCase();
    haystacks.set(segment, text);
  }
  return text;
}

export function filterSegmentsByQuery<T extends SearchableSegment>(segments: readonly T[], query: string): T[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return [...segments];
  return segments.filter((s) => haystackOf(s).includes(needle));
}

// A search keeps asking for pages so that matches further down are found.
export function shouldLoadMoreForSearch(state: { query: string; hasMore?: boolean; isLoadingMore?: boolean }): boolean {
  return state.query.trim() !== '' && state.hasMore === true && state.isLoadingMore !== true;
}

export interface TextPart {
  text: string;
  match: boolean;
}

// The shown text cut into the pieces that match the query and those that do not, compared as the
// search compares. Lower-casing can change a character's length (İ becomes i̇), so each lowered
// character remembers where it came from and matches are cut from the original text.
export function matchParts(text: string, query: string): TextPart[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle || !text) return [{ text, match: false }];
  let lowered = '';
  const from: number[] = [];
  const to: number[] = [];
  let position = 0;
  for (const ch of text) {
    const low = ch.toLocaleLowerCase();
    for (let k = 0; k < low.length; k++) {
      from.push(position);
      to.push(position + ch.length);
    }
    lowered += low;
    position += ch.length;
  }
  const parts: TextPart[] = [];
  let shown = 0;
  for (let at = lowered.indexOf(needle); at !== -1; at = lowered.indexOf(needle, at + needle.length)) {
    const start = from[at]!;
    const end = to[at + needle.length - 1]!;
    if (start < shown) continue;
    if (start > shown) parts.push({ text: text.slice(shown, start), match: false });
    parts.push({ text: text.slice(start, end), match: true });
    shown = end;
  }
  if (shown < text.length) parts.push({ text: text.slice(shown), match: false });
  return parts.length > 0 ? parts : [{ text, match: false }];
}
