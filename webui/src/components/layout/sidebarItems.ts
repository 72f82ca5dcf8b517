// What the sidebar derives from its items: the page an item opens, which items are saved meetings, the
// date beside a shared title, the search's filter and the count a screen reader hears.
import { useEffect, useState } from 'react';
import type { SidebarItem } from '@/contexts/SidebarContext';

// Which kind of page an item id opens.
export function routeOfItem(id: string): string {
  if (id.startsWith('intro-call')) return '/';
  if (id.includes('-')) return `/meeting-details?id=${encodeURIComponent(id)}`;
  return `/notes/${id}`;
}

export const isSavedMeeting = (id: string) => !id.startsWith('intro-call') && id.includes('-');

// "12 Mar 2026, 14:07:09": told beside a meeting whose title another meeting has too.
export function madeAt(createdAt: string | undefined): string {
  const when = createdAt ? new Date(createdAt) : null;
  if (!when || Number.isNaN(when.getTime())) return '';
  return when.toLocaleString(undefined, {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// Keeps the items whose title contains the text, or (when results exist) whose id has a result.
export function filterItems(items: SidebarItem[], text: string, resultIds: Set<string>): SidebarItem[] {
  if (!text.trim()) return items;
  const needle = text.toLowerCase();
  const keep = (item: SidebarItem) =>
    item.title.toLowerCase().includes(needle) || (resultIds.size > 0 && resultIds.has(item.id));
  return items.map((folder) => ({ ...folder, children: (folder.children ?? []).filter(keep) }));
}

// The count of a search's results as a screen reader hears it.
export function searchResultText(count: number): string {
  if (count === 0) return 'No matching conversations';
  return count === 1 ? '1 conversation' : `${count} conversations`;
}
export const SEARCH_COUNT_SETTLE_MS = 600;

// What the search's status region says: the count once typing and searching have paused, so that each
// keystroke does not interrupt the last count; nothing without a search.
export function useSearchCountAnnouncement(searching: boolean, isSearching: boolean, count: number): string {
  const [said, setSaid] = useState('');
  useEffect(() => {
    if (!searching) {
      setSaid('');
      return;
    }
    if (isSearching) return;
    const timer = setTimeout(() => setSaid(searchResultText(count)), SEARCH_COUNT_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [searching, isSearching, count]);
  return said;
}
