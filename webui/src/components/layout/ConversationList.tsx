// The sidebar's conversations as one keyboard grid, virtualised when long.
import { useVirtualizer, type Range } from '@tanstack/react-virtual';
import { useCallback, useEffect, useId, useMemo, useRef, type ReactNode } from 'react';
import type { SidebarItem } from '@/contexts/SidebarContext';
import { rangeWithActive, revealLine, useRovingLines } from '@/hooks/useRovingLines';
import { prefetchMeetingPageWhenIdle } from '@/pages/routeChunks';
import { MeetingRow, type RowActions } from './MeetingRow';
import { isSavedMeeting, madeAt } from './sidebarItems';

// A long list draws only the rows in view and a few around them.
export const VIRTUALIZE_ROWS_FROM = 50;
const ESTIMATED_ROW_PX = 36;
const OVERSCAN_ROWS = 8;

export const CONVERSATIONS_KEYS_HINT =
  'Arrow keys, Home, End, Page Up and Page Down move between conversations; Right and Left reach a conversation’s actions. Enter opens it, F2 renames it, Delete deletes it.';

// The conversations, as a grid of rows that is one Tab stop. A long one draws the rows in view and a
// few around them, and always the row that holds the Tab stop.
export function ConversationList({
  rows,
  currentId,
  matches,
  empty,
  ...actions
}: RowActions & {
  rows: SidebarItem[];
  currentId: string;
  matches: Map<string, string>;
  empty: ReactNode;
}) {
  const listRef = useRef<HTMLDivElement | null>(null);
  const gridRef = useRef<HTMLDivElement | null>(null);
  const hintId = useId();
  const virtual = rows.length >= VIRTUALIZE_ROWS_FROM;
  const hasMeetings = rows.some((row) => isSavedMeeting(row.id));
  useEffect(() => (hasMeetings ? prefetchMeetingPageWhenIdle() : undefined), [hasMeetings]);
  // Titles that more than one meeting has: those rows also say when their meeting was made.
  const sharedTitles = useMemo(() => {
    const seen = new Set<string>();
    const shared = new Set<string>();
    for (const row of rows) (seen.has(row.title) ? shared : seen).add(row.title);
    return shared;
  }, [rows]);
  const revealRef = useRef<(index: number) => void>(() => undefined);
  const keyOf = useCallback((index: number) => rows[index]?.id, [rows]);
  // Stable while the rows are: the virtualizer measures its items again only when its key function changes.
  const itemKey = useCallback((index: number) => rows[index]?.id ?? index, [rows]);
  const pageSize = useCallback(() => Math.max(1, Math.floor((listRef.current?.clientHeight ?? 0) / ESTIMATED_ROW_PX)), []);
  const reveal = useCallback((index: number) => revealRef.current(index), []);
  const roving = useRovingLines({ count: rows.length, keyOf, containerRef: gridRef, pageSize, reveal });
  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    // A list too short to virtualise has no virtualizer watching its box (or reading its layout).
    enabled: virtual,
    getScrollElement: () => listRef.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    overscan: OVERSCAN_ROWS,
    getItemKey: itemKey,
    rangeExtractor: (range: Range) => rangeWithActive(range, roving.activeRef.current),
    useFlushSync: false,
  });
  revealRef.current = (index: number) => revealLine(gridRef.current, index, virtual ? virtualizer : null);

  // Only primitive and stable values go to a row, so a scroll redraws just the rows it brings in.
  const rowOf = (item: SidebarItem, index: number) => (
    <MeetingRow
      key={item.id}
      item={item}
      current={item.id === currentId}
      match={matches.get(item.id)}
      date={sharedTitles.has(item.title) ? madeAt(item.createdAt) : ''}
      rowIndex={index}
      active={index === roving.activeIndex}
      hintId={hintId}
      {...actions}
    />
  );

  const gridProps = {
    ref: gridRef,
    role: 'grid',
    'aria-label': 'Conversations',
    'aria-rowcount': rows.length,
    onKeyDown: roving.onKeyDown,
    onFocus: roving.onFocus,
    onBlur: roving.onBlur,
  } as const;

  return (
    <div ref={listRef} className="qv-conversation-list min-h-0 flex-1 overflow-y-auto">
      {rows.length === 0 ? (
        empty
      ) : virtual ? (
        <div {...gridProps} className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((v) => {
            const item = rows[v.index];
            if (!item) return null;
            return (
              <div
                key={v.key}
                role="none"
                data-index={v.index}
                ref={virtualizer.measureElement}
                className="absolute left-0 top-0 w-full"
                style={{ transform: `translateY(${v.start}px)` }}
              >
                {rowOf(item, v.index)}
              </div>
            );
          })}
        </div>
      ) : (
        <div {...gridProps}>{rows.map((item, index) => rowOf(item, index))}</div>
      )}
      {rows.length > 0 && (
        <p id={hintId} className="sr-only">
          {CONVERSATIONS_KEYS_HINT}
        </p>
      )}
    </div>
  );
}
