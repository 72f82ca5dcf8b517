// Searching the lines a transcript view shows.

export interface SearchableSegment {
  text: string;
  source?: string | null;
}

export function filterSegmentsByQuery<T extends SearchableSegment>(segments: readonly T[], query: string): T[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return [...segments];
  return segments.filter((s) => `${s.text} ${s.source ?? ''}`.toLocaleLowerCase().includes(needle));
}

// A search keeps asking for pages so that matches further down are found.
export function shouldLoadMoreForSearch(state: { query: string; hasMore?: boolean; isLoadingMore?: boolean }): boolean {
  return state.query.trim() !== '' && state.hasMore === true && state.isLoadingMore !== true;
}
