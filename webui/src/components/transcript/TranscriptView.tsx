// The one component that draws transcript lines, live on the home page and for a saved meeting.
// It follows new lines while recording, reveals the newest one progressively, virtualises long
// lists and asks for further pages. Text and names are always rendered as text.
import { useVirtualizer, type Range } from '@tanstack/react-virtual';
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { RecordingStatusBar } from '@/components/transcript/RecordingStatusBar';
import {
  TranscriptSegmentRow,
  type DisplaySegment,
  type SegmentOperations,
} from '@/components/transcript/TranscriptSegmentRow';
import { REVEAL_FIRST_CHARS, REVEAL_TICK_MS, revealStep } from '@/components/transcript/transcriptFormat';
import { rangeWithActive, revealLine, useRovingLines } from '@/hooks/useRovingLines';
import { cn, counted } from '@/lib/utils';

export type { DisplaySegment, SegmentTranslation } from '@/components/transcript/TranscriptSegmentRow';

export const VIRTUALIZE_FROM = 10;
export const ESTIMATED_ROW_PX = 60;
export const OVERSCAN_ROWS = 10;
const NEAR_BOTTOM_PX = 100;
const SCROLL_SETTLE_MS = 100;
const LOAD_MORE_PX = 200;
export const TRANSCRIPT_KEYS_HINT =
  'Arrow keys, Home, End, Page Up and Page Down move between lines. Enter or F2 reaches the line’s actions; Escape goes back to the line.';

export interface TranscriptViewProps extends SegmentOperations {
  segments: DisplaySegment[];
  isRecording?: boolean;
  isPaused?: boolean;
  isProcessing?: boolean;
  isStopping?: boolean;
  enableStreaming?: boolean;
  showConfidence?: boolean;
  disableAutoScroll?: boolean;
  hasMore?: boolean;
  isLoadingMore?: boolean;
  totalCount?: number;
  loadedCount?: number;
  onLoadMore?: () => void;
  speakerNames?: Record<string, string>;
  // Search text to mark in the shown lines.
  highlight?: string;
}

interface Reveal {
  id: string;
  text: string;
  visible: number;
}

function isNearBottom(el: HTMLElement | null): boolean {
  if (!el) return true;
  return el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
}

// Reveals the last line a few characters at a time while it is the newest.
function useProgressiveReveal(segments: DisplaySegment[], active: boolean): Reveal | null {
  const [reveal, setReveal] = useState<Reveal | null>(null);
  const last = segments[segments.length - 1];
  const lastId = active ? last?.id : undefined;

  useEffect(() => {
    if (!active || !last) {
      setReveal(null);
      return;
    }
    setReveal((current) => {
      if (current && current.id === last.id) return current;
      const text = last.text;
      return { id: last.id, text, visible: Math.min(REVEAL_FIRST_CHARS, text.length) };
    });
    // Only a new last line restarts the reveal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, lastId]);

  const revealing = reveal !== null && reveal.visible < reveal.text.length;
  useEffect(() => {
    if (!revealing || !reveal) return;
    const step = revealStep(reveal.text.length);
    const timer = setInterval(() => {
      setReveal((current) => {
        if (!current) return current;
        const visible = Math.min(current.text.length, current.visible + step);
        return { ...current, visible };
      });
    }, REVEAL_TICK_MS);
    return () => clearInterval(timer);
    // The interval lives as long as the same line is being revealed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revealing, reveal?.id]);

  return reveal;
}

export function TranscriptView({
  segments,
  isRecording = false,
  isPaused = false,
  isProcessing = false,
  isStopping = false,
  enableStreaming = false,
  showConfidence = true,
  disableAutoScroll = false,
  hasMore = false,
  isLoadingMore = false,
  totalCount = 0,
  loadedCount = 0,
  onLoadMore,
  speakerNames,
  highlight,
  onReassignSpeaker,
  onRenameSpeaker,
  onEditText,
  onHideSegment,
  onSeekRecording,
}: TranscriptViewProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const markerRef = useRef<HTMLDivElement | null>(null);
  const following = useRef(true);
  const programmatic = useRef(false);
  const previousCount = useRef(segments.length);
  const virtual = segments.length >= VIRTUALIZE_FROM;

  const reveal = useProgressiveReveal(segments, enableStreaming && isRecording && segments.length > 0);

  const gridRef = useRef<HTMLDivElement | null>(null);
  const hintId = useId();
  const revealRef = useRef<(index: number) => void>(() => undefined);
  const keyOf = useCallback((index: number) => segments[index]?.id, [segments]);
  // Stable while the lines are: the virtualizer measures its items again only when its key function changes.
  const itemKey = useCallback((index: number) => segments[index]?.id ?? index, [segments]);
  const pageSize = useCallback(
    () => Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? 0) / ESTIMATED_ROW_PX)),
    [],
  );
  const bringIntoView = useCallback((index: number) => revealRef.current(index), []);
  const roving = useRovingLines({
    count: segments.length,
    keyOf,
    containerRef: gridRef,
    pageSize,
    reveal: bringIntoView,
    hasMore: !isRecording && hasMore,
    isLoadingMore,
    onLoadMore,
    enterControls: true,
  });

  const virtualizer = useVirtualizer({
    count: virtual ? segments.length : 0,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    overscan: OVERSCAN_ROWS,
    getItemKey: itemKey,
    // The active line stays drawn while scrolled away: it is the list's Tab stop.
    rangeExtractor: (range: Range) => rangeWithActive(range, roving.activeRef.current),
    useFlushSync: false,
  });
  revealRef.current = (index: number) => revealLine(gridRef.current, index, virtual ? virtualizer : null);

  // The user scrolling away stops the view from following; scrolling back resumes it.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || disableAutoScroll) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onScroll = () => {
      if (programmatic.current) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        following.current = isNearBottom(scrollRef.current);
      }, SCROLL_SETTLE_MS);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (timer !== null) clearTimeout(timer);
    };
  }, [disableAutoScroll]);

  useEffect(() => {
    const grew = segments.length > previousCount.current;
    previousCount.current = segments.length;
    if (disableAutoScroll || !grew || !following.current || !isRecording || isPaused) return;
    // Whether to follow was decided by the user's last scroll, before this line arrived: a line
    // taller than the near-bottom margin must not end the following by its own height.
    const el = scrollRef.current;
    if (!el || segments.length === 0) return;
    programmatic.current = true;
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (virtual) {
      virtualizer.scrollToOffset(virtualizer.getTotalSize() + 1000, { align: 'end' });
      timers.push(setTimeout(() => (el.scrollTop = el.scrollHeight), 50));
    } else {
      el.scrollTop = el.scrollHeight;
    }
    timers.push(setTimeout(() => (programmatic.current = false), 150));
    return () => timers.forEach(clearTimeout);
  }, [segments.length, disableAutoScroll, isRecording, isPaused, virtual, virtualizer]);

  // Paging of a saved meeting: the marker coming into view, or scrolling close to the bottom.
  const canPage = !isRecording && segments.length > 0 && onLoadMore !== undefined && hasMore && !isLoadingMore;
  const requested = useRef(false);
  useEffect(() => {
    requested.current = false;
  }, [isLoadingMore, segments.length, hasMore]);
  const requestMore = useCallback(() => {
    if (requested.current) return;
    requested.current = true;
    onLoadMore?.();
  }, [onLoadMore]);

  useEffect(() => {
    if (!canPage) return;
    const el = scrollRef.current;
    let observer: IntersectionObserver | null = null;
    if (markerRef.current && typeof IntersectionObserver !== 'undefined') {
      observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) requestMore();
        },
        { rootMargin: '100px' },
      );
      observer.observe(markerRef.current);
    }
    let frame: number | null = null;
    const onScroll = () => {
      if (frame !== null || !el) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        if (el.scrollHeight - el.scrollTop - el.clientHeight <= LOAD_MORE_PX) requestMore();
      });
    };
    el?.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      observer?.disconnect();
      el?.removeEventListener('scroll', onScroll);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [canPage, requestMore]);

  const operations = { onReassignSpeaker, onRenameSpeaker, onEditText, onHideSegment, onSeekRecording };
  const rowFor = (segment: DisplaySegment, index: number, withUpgrade: boolean) => (
    <TranscriptSegmentRow
      segment={segment}
      active={index === roving.activeIndex}
      controlsOpen={index === roving.openIndex}
      keysHintId={hintId}
      speakerName={segment.source ? speakerNames?.[segment.source] : undefined}
      showConfidence={showConfidence}
      revealedText={reveal && reveal.id === segment.id ? reveal.text.slice(0, reveal.visible) : null}
      justUpgraded={withUpgrade ? segment.justUpgraded : undefined}
      highlight={highlight}
      {...operations}
    />
  );

  const empty = segments.length === 0;
  const listening = isRecording && !isPaused && !isProcessing && !isStopping && !empty;
  const showFooter = !isRecording && !empty && (hasMore || isLoadingMore);
  const gridProps = {
    ref: gridRef,
    role: 'grid',
    'aria-label': 'Transcript lines',
    'aria-rowcount': Math.max(totalCount, segments.length),
    'aria-describedby': hintId,
    onKeyDown: roving.onKeyDown,
    onFocus: roving.onFocus,
    onBlur: roving.onBlur,
  } as const;

  return (
    // The band at the end lets the last lines scroll clear of the toasts at the window's bottom.
    <div ref={scrollRef} className="qv-transcript-view relative h-full overflow-y-auto pb-24" data-virtualized={virtual}>
      {isRecording && <RecordingStatusBar isPaused={isPaused} />}
      {empty ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center text-sm text-muted-foreground">
          {isRecording ? (
            <>
              <span
                aria-hidden="true"
                className={cn('inline-block size-3 rounded-full', isPaused ? 'bg-orange-500' : 'animate-pulse bg-blue-500')}
              />
              <p className="font-medium">{isPaused ? 'Recording paused' : 'Listening for speech...'}</p>
              <p>{isPaused ? 'Click resume to continue recording' : 'Speak to see live transcription'}</p>
            </>
          ) : (
            <>
              <p className="font-medium">Welcome to Quorvantelix!</p>
              <p>Start recording to see live transcription</p>
            </>
          )}
        </div>
      ) : virtual ? (
        <div {...gridProps} className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const segment = segments[item.index];
            if (!segment) return null;
            return (
              <div
                key={item.key}
                role="row"
                aria-rowindex={item.index + 1}
                data-index={item.index}
                data-line-index={item.index}
                ref={virtualizer.measureElement}
                className="absolute left-0 top-0 w-full"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                {rowFor(segment, item.index, true)}
              </div>
            );
          })}
        </div>
      ) : (
        <div {...gridProps} className="flex flex-col">
          {segments.map((segment, index) => (
            <div key={segment.id} role="row" aria-rowindex={index + 1} data-line-index={index} className="qv-row-enter">
              {rowFor(segment, index, false)}
            </div>
          ))}
        </div>
      )}
      {!empty && (
        <p id={hintId} className="sr-only">
          {TRANSCRIPT_KEYS_HINT}
        </p>
      )}
      {!empty && !isRecording && onLoadMore && <div ref={markerRef} aria-hidden="true" className="h-px" />}
      {showFooter && (
        <div className="flex items-center justify-center gap-2 py-3 text-xs text-muted-foreground">
          {isLoadingMore ? (
            <>
              <Loader2 className="size-3.5 animate-spin" aria-hidden="true" />
              Loading more...
            </>
          ) : hasMore && totalCount > 0 ? (
            `Showing ${loadedCount} of ${counted(totalCount, 'segment')}`
          ) : null}
        </div>
      )}
      {listening && (
        <div className="flex items-center gap-2 px-3 py-2 text-xs text-muted-foreground">
          <span aria-hidden="true" className="inline-block size-2 animate-pulse rounded-full bg-blue-500" />
          Listening...
        </div>
      )}
    </div>
  );
}
