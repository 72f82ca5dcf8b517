// The sidebar's search: the typed text, handed to the store at each change; the rows of the open
// folders that match; each match's context; and the count a screen reader hears once typing pauses.
import { useMemo, useState } from 'react';
import { useSidebar, type SidebarItem } from '@/contexts/SidebarContext';
import { filterItems, useSearchCountAnnouncement } from './sidebarItems';

const NO_ROWS: SidebarItem[] = [];

export function useSidebarSearch(
  expanded: ReadonlySet<string>,
  setExpanded: (update: (s: Set<string>) => Set<string>) => void,
) {
  const { sidebarItems, searchTranscripts, searchResults, isSearching } = useSidebar();
  const [searchText, setSearchText] = useState('');

  // Every change is handed to the store; a blank box there ends the search that is running.
  const onSearchChange = async (text: string) => {
    setSearchText(text);
    await searchTranscripts(text);
    if (text.trim()) setExpanded((s) => (s.has('meetings') ? s : new Set(s).add('meetings')));
  };

  const searching = searchText.trim().length > 0;
  const matches = useMemo(() => {
    const map = new Map<string, string>();
    if (searching) for (const r of searchResults) if (!map.has(r.id)) map.set(r.id, r.matchContext);
    return map;
  }, [searchResults, searching]);
  const visible = useMemo(
    () => filterItems(sidebarItems, searchText, new Set(searchResults.map((r) => r.id))),
    [sidebarItems, searchText, searchResults],
  );
  const rowCount = visible.reduce((n, folder) => n + (folder.children?.length ?? 0), 0);
  const searchCount = useSearchCountAnnouncement(searching, isSearching, rowCount);
  // One open folder's rows are its children as they are: a tree rebuilt for a route change leaves the
  // rows (and what the list derives from them) as they were.
  const rows = useMemo(() => {
    const open = visible.filter((folder) => expanded.has(folder.id));
    return open.length === 1 ? (open[0]?.children ?? NO_ROWS) : open.flatMap((folder) => folder.children ?? []);
  }, [visible, expanded]);

  return { searchText, onSearchChange, searching, matches, rowCount, searchCount, rows };
}

export type SidebarSearch = ReturnType<typeof useSidebarSearch>;
