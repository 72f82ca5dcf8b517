// Everyone the voice memory knows, with their meetings; rename and forget from here.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { useRovingLines } from '@/hooks/useRovingLines';
import { Input } from '@/components/ui/input';
import { useSidebar } from '@/contexts/SidebarContext';
import { matchesPeopleSearch } from '@/lib/people';
import { errorText } from '@/lib/utils';
import { PersonCard } from '@/pages/people/PersonCard';
import { StudioHeader } from '@/pages/StudioHeader';
import { peopleOverview, type PersonOverview } from '@/services/peopleService';
import { macOrLinux } from '@/lib/platform';
import { usePageTitle } from '@/hooks/usePageTitle';

function subtitleOf(list: PersonOverview[] | null): string {
  if (list === null) return 'Loading…';
  const voices = list.filter((p) => p.voiceprints > 0).length;
  const toCheck = list.reduce((n, p) => n + p.maybe.length, 0);
  const base = `${list.length} ${list.length === 1 ? 'person' : 'people'} · ${voices} ${voices === 1 ? 'voice' : 'voices'} remembered`;
  return toCheck > 0 ? `${base} · ${toCheck} to check` : base;
}

export function PeoplePage() {
  usePageTitle('People');
  const [list, setList] = useState<PersonOverview[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');

  const load = useCallback(async () => {
    try {
      const next = await peopleOverview();
      setList(Array.isArray(next) ? next : []);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // A meeting deleted elsewhere (the sidebar) leaves the people it listed: the list is read again.
  const { meetings } = useSidebar();
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    const ids = new Set(meetings.map((m) => m.id));
    const before = known.current;
    known.current = ids;
    if (before && [...before].some((id) => !ids.has(id))) void load();
  }, [meetings, load]);

  const matching = list?.filter((p) => matchesPeopleSearch(p, query)) ?? [];
  const keyOf = (p: PersonOverview) => p.person_id ?? `name:${p.display_name}`;

  // The people are one Tab stop: a grid of cards the arrow keys move between.
  const gridRef = useRef<HTMLDivElement | null>(null);
  const hintId = useId();
  const roving = useRovingLines({
    count: matching.length,
    keyOf: (i) => (matching[i] ? keyOf(matching[i]) : undefined),
    containerRef: gridRef,
    pageSize: () => 3,
    reveal: (i) => gridRef.current?.querySelector(`[data-line-index="${i}"]`)?.scrollIntoView?.({ block: 'nearest' }),
    enterControls: true,
  });

  return (
    <div className="flex h-full flex-col overflow-y-auto">
      <StudioHeader crumb="People" title="People" subtitle={subtitleOf(list)} />
      <div className="flex flex-col gap-4 px-8 py-6">
        {error !== null && <p className="text-sm text-destructive">Could not load people: {error}</p>}
        {list !== null && list.length === 0 && (
          <p className="text-sm text-muted-foreground">
            No one yet. Open a meeting, press “Identify speakers”, then name a speaker — they will appear here and
            the app will recognise their voice next time.
          </p>
        )}
        {list !== null && list.length > 0 && (
          <>
            <Input
              type="search"
              placeholder="Search a name or a meeting"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            {matching.length === 0 && <p className="text-sm">{`Nobody matches “${query}”.`}</p>}
            {matching.length > 0 && (
              <div
                ref={gridRef}
                role="grid"
                aria-label="People"
                aria-rowcount={matching.length}
                className="flex flex-col gap-4"
                onKeyDown={roving.onKeyDown}
                onFocus={roving.onFocus}
                onBlur={roving.onBlur}
              >
                {matching.map((p, i) => (
                  <div key={keyOf(p)} role="row" aria-rowindex={i + 1} data-line-index={i}>
                    <PersonCard
                      person={p}
                      otherNames={list.filter((o) => o !== p).map((o) => o.display_name)}
                      onChanged={load}
                      active={i === roving.activeIndex}
                      controlsOpen={i === roving.openIndex}
                      keysHintId={hintId}
                    />
                  </div>
                ))}
              </div>
            )}
            <p id={hintId} className="sr-only">
              Arrow keys, Home and End move between people. Enter or F2 reaches a person’s meetings and actions; Escape goes
              back.
            </p>
            <p className="text-xs text-muted-foreground">
              Voices stay on this {macOrLinux('Mac', 'computer')}. Renaming here renames the person in every meeting; typing an existing name
              merges the two.
            </p>
          </>
        )}
      </div>
    </div>
  );
}
