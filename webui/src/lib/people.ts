// Formatting and search of the people directory.
import type { PersonOverview } from '@/services/peopleService';

// Accent- and case-insensitive form used on both sides of a search.
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export function matchesPeopleSearch(person: PersonOverview, query: string): boolean {
  const needle = foldForSearch(query.trim());
  if (!needle) return true;
  if (foldForSearch(person.display_name).includes(needle)) return true;
  return [...person.meetings, ...person.maybe].some((m) => foldForSearch(m.title ?? '').includes(needle));
}

export function formatSpokenTime(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '—';
  if (seconds < 60) return '< 1 min';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}`;
}

export function formatShortDate(text: string | null | undefined): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}
