// The transcript and summary panes: side by side with a draggable separator on wide windows, one at
// a time behind a tab strip on narrow ones. Both panes stay mounted either way.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { cn } from '@/lib/utils';

export const PANE_RATIO_KEY = 'quorvantelix.meetingDetails.transcriptPaneRatio';
export const MIN_RATIO = 0.3;
export const MAX_RATIO = 0.5;
const KEY_STEP = 0.05;
const WIDE_QUERY = '(min-width: 768px)';

export type MeetingTab = 'transcript' | 'summary';

const clamp = (r: number) => Math.min(MAX_RATIO, Math.max(MIN_RATIO, r));

export function readPaneRatio(): number {
  try {
    const stored = window.localStorage.getItem(PANE_RATIO_KEY);
    if (stored === null || stored.trim() === '') return MIN_RATIO;
    const value = Number(stored);
    return Number.isFinite(value) && value >= MIN_RATIO && value <= MAX_RATIO ? value : MIN_RATIO;
  } catch {
    return MIN_RATIO;
  }
}

function storePaneRatio(ratio: number): void {
  try {
    window.localStorage.setItem(PANE_RATIO_KEY, String(ratio));
  } catch {
    // the width is only a convenience
  }
}

function useWideWindow(): boolean {
  const [wide, setWide] = useState(() =>
    typeof window.matchMedia === 'function' ? window.matchMedia(WIDE_QUERY).matches : true,
  );
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(WIDE_QUERY);
    setWide(query.matches);
    const onChange = (e: MediaQueryListEvent) => setWide(e.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return wide;
}

export interface MeetingSplitViewProps {
  transcript: ReactNode;
  summary: ReactNode;
  activeTab: MeetingTab;
  onTabChange: (tab: MeetingTab) => void;
}

export function MeetingSplitView({ transcript, summary, activeTab, onTabChange }: MeetingSplitViewProps) {
  const wide = useWideWindow();
  const [ratio, setRatio] = useState(readPaneRatio);
  const ratioRef = useRef(ratio);
  ratioRef.current = ratio;
  const containerRef = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);

  const fromPointer = (e: PointerEvent) => {
    const box = containerRef.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return;
    setRatio(clamp((e.clientX - box.left) / box.width));
  };
  const endDrag = () => {
    if (!dragging.current) return;
    dragging.current = false;
    storePaneRatio(ratioRef.current);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const next =
      e.key === 'ArrowLeft'
        ? clamp(ratio - KEY_STEP)
        : e.key === 'ArrowRight'
          ? clamp(ratio + KEY_STEP)
          : e.key === 'Home'
            ? MIN_RATIO
            : e.key === 'End'
              ? MAX_RATIO
              : null;
    if (next === null) return;
    e.preventDefault();
    const rounded = Math.round(next * 100) / 100;
    setRatio(rounded);
    storePaneRatio(rounded);
  };
  const percent = Math.round(ratio * 100);

  const transcriptPane = (
    <section
      aria-label="Transcript"
      tabIndex={-1}
      className={cn('qv-transcript-pane flex outline-none min-h-0 min-w-0 flex-col', !wide && activeTab !== 'transcript' && 'hidden', !wide && 'flex-1')}
      style={wide ? { width: `${ratio * 100}%` } : undefined}
    >
      {transcript}
    </section>
  );
  const summaryPane = (
    <section
      aria-label="Summary"
      tabIndex={-1}
      className={cn('qv-summary-pane flex outline-none min-h-0 min-w-0 flex-1 flex-col', !wide && activeTab !== 'summary' && 'hidden')}
    >
      {summary}
    </section>
  );

  if (!wide) {
    return (
      <div className="qv-meeting-panes flex min-h-0 flex-1 flex-col">
        <div role="tablist" aria-label="Meeting panes" className="flex gap-1 border-b px-2">
          {(['transcript', 'summary'] as const).map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={activeTab === tab}
              onClick={() => onTabChange(tab)}
              className={cn('px-3 py-2 text-sm', activeTab === tab && 'border-b-2 border-primary font-medium')}
            >
              {tab === 'transcript' ? 'Transcript' : 'Summary'}
            </button>
          ))}
        </div>
        {transcriptPane}
        {summaryPane}
      </div>
    );
  }

  return (
    <div ref={containerRef} className="flex min-h-0 flex-1">
      {transcriptPane}
      <div
        role="separator"
        tabIndex={0}
        aria-orientation="vertical"
        aria-label="Resize transcript and summary"
        aria-valuenow={percent}
        aria-valuemin={30}
        aria-valuemax={50}
        aria-valuetext={`Transcript panel ${percent} percent`}
        onKeyDown={onKeyDown}
        onPointerDown={(e) => {
          dragging.current = true;
          (e.target as Element).setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => dragging.current && fromPointer(e)}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        className="w-1.5 cursor-col-resize bg-border hover:bg-primary/40 focus-visible:bg-primary/60"
      />
      {summaryPane}
    </div>
  );
}
