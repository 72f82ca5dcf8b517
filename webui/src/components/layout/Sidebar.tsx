import * as Tooltip from '@radix-ui/react-tooltip';
import {
  FileText,
  Home,
  Library,
  Mic,
  NotebookText,
  PanelLeftClose,
  PanelLeftOpen,
  Pencil,
  Search,
  Settings,
  Trash2,
  Upload,
  Users,
  X,
} from 'lucide-react';
import { useVirtualizer, type Range } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { About, Logo } from '@/components/about/About';
import { ConfirmDeleteDialog, EditMeetingTitleDialog } from '@/components/layout/MeetingDialogs';
import { useConfig } from '@/contexts/ConfigContext';
import { useMotionAfterStart } from '@/hooks/useMotionAfterStart';
import { rangeWithActive, revealLine, useRovingLines } from '@/hooks/useRovingLines';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { NEW_CALL, useSidebar, type SidebarItem } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { cn } from '@/lib/utils';
import { prefetchMeetingPage, prefetchMeetingPageWhenIdle } from '@/pages/routeChunks';
import { beginMeetingOpening } from '@/services/meetingOpening';
import { meetingService } from '@/services/meetingService';

// A long list draws only the rows in view and a few around them.
export const VIRTUALIZE_ROWS_FROM = 50;
const NO_ROWS: SidebarItem[] = [];
const ESTIMATED_ROW_PX = 36;
const OVERSCAN_ROWS = 8;

// Which kind of page an item id opens.
export function routeOfItem(id: string): string {
  if (id.startsWith('intro-call')) return '/';
  if (id.includes('-')) return `/meeting-details?id=${encodeURIComponent(id)}`;
  return `/notes/${id}`;
}

const isSavedMeeting = (id: string) => !id.startsWith('intro-call') && id.includes('-');

// "12 Mar 2026, 14:07:09": told beside a meeting whose title another meeting has too.
function madeAt(createdAt: string | undefined): string {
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

function errorMessage(error: unknown): string {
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

function RailButton({
  label,
  tooltip,
  active,
  disabled,
  onClick,
  className,
  children,
}: {
  label: string;
  tooltip: string;
  active?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label={label}
          aria-current={active ? 'page' : undefined}
          disabled={disabled}
          onClick={onClick}
          className={cn(
            'flex size-11 items-center justify-center rounded-lg text-foreground/80 hover:bg-accent hover:text-foreground disabled:opacity-50',
            active && 'bg-accent text-foreground',
            className,
          )}
        >
          {children}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="right" className="z-50 rounded bg-popover px-2 py-1 text-xs text-popover-foreground shadow">
          {tooltip}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function FooterButton({
  active,
  disabled,
  onClick,
  icon,
  children,
  className,
}: {
  active?: boolean;
  disabled?: boolean;
  onClick: () => void;
  icon: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <button
      type="button"
      aria-current={active ? 'page' : undefined}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        'flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm hover:bg-accent disabled:opacity-50',
        active && 'bg-accent',
        className,
      )}
    >
      {icon}
      {children}
    </button>
  );
}

interface RowActions {
  onOpen: (item: SidebarItem, matched: boolean) => void;
  onEdit: (item: SidebarItem) => void;
  onDelete: (item: SidebarItem) => void;
}

// One meeting's row of the conversations grid: the meeting's button, then its actions.
const MeetingRow = memo(function MeetingRow({
  item,
  current,
  match,
  date,
  rowIndex,
  active,
  hintId,
  onOpen,
  onEdit,
  onDelete,
}: RowActions & {
  item: SidebarItem;
  current: boolean;
  match: string | undefined;
  date: string;
  rowIndex: number;
  active: boolean;
  hintId: string;
}) {
  const meeting = isSavedMeeting(item.id);
  // F2 renames and Delete deletes the focused meeting, as in a file list.
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!meeting || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === 'F2') onEdit(item);
    else if (e.key === 'Delete') onDelete(item);
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="row"
      aria-rowindex={rowIndex + 1}
      data-line-index={rowIndex}
      data-meeting-id={item.id}
      className={cn(
        // The padding belongs to the button, so the whole highlighted row opens the meeting.
        'group relative flex items-stretch rounded-lg text-sm hover:bg-accent',
        current && 'bg-accent',
        match !== undefined && 'bg-yellow-500/20',
      )}
    >
      <div role="gridcell" className="flex min-w-0 flex-1">
        <button
          type="button"
          data-line-focus=""
          tabIndex={active ? 0 : -1}
          aria-current={current ? 'page' : undefined}
          aria-describedby={hintId}
          aria-keyshortcuts={meeting ? 'F2 Delete' : undefined}
          onClick={() => onOpen(item, match !== undefined)}
          onKeyDown={onKeyDown}
          onPointerEnter={meeting ? prefetchMeetingPage : undefined}
          onFocus={meeting ? prefetchMeetingPage : undefined}
          className="flex min-w-0 flex-1 items-start gap-2 rounded-lg px-2 py-2 text-left"
        >
          {meeting ? (
            <FileText className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          ) : (
            <NotebookText className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          )}
          <span className="flex min-w-0 flex-col">
            <span className="break-words">{item.title}</span>
            {date && <span className="text-xs text-muted-foreground">{date}</span>}
            {match !== undefined && (
              <span className="line-clamp-2 text-xs text-muted-foreground">Match: {match}</span>
            )}
          </span>
        </button>
      </div>
      {meeting && (
        // Shown on the open meeting too, so renaming it needs no hovering.
        <div
          role="gridcell"
          className={cn(
            'hidden items-start gap-1 py-1.5 pr-1 group-focus-within:flex group-hover:flex',
            current && 'flex',
          )}
        >
          <button
            type="button"
            tabIndex={-1}
            aria-label="Edit meeting title"
            onClick={() => onEdit(item)}
            className="rounded p-1 hover:bg-background"
          >
            <Pencil className="size-3.5" aria-hidden="true" />
          </button>
          <button
            type="button"
            tabIndex={-1}
            aria-label="Delete meeting"
            onClick={() => onDelete(item)}
            className="rounded p-1 hover:bg-background"
          >
            <Trash2 className="size-3.5" aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
});

export const CONVERSATIONS_KEYS_HINT =
  'Arrow keys, Home, End, Page Up and Page Down move between conversations; Right and Left reach a conversation’s actions. Enter opens it, F2 renames it, Delete deletes it.';

// The conversations, as a grid of rows that is one Tab stop. A long one draws the rows in view and a
// few around them, and always the row that holds the Tab stop.
function ConversationList({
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

// The count of a search's results as a screen reader hears it.
export function searchResultText(count: number): string {
  if (count === 0) return 'No matching conversations';
  return count === 1 ? '1 conversation' : `${count} conversations`;
}
export const SEARCH_COUNT_SETTLE_MS = 600;

// What the search's status region says: the count once typing and searching have paused, so that each
// keystroke does not interrupt the last count; nothing without a search.
function useSearchCountAnnouncement(searching: boolean, isSearching: boolean, count: number): string {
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

export function Sidebar({ onImportAudio }: { onImportAudio?: () => void }) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const {
    currentMeeting,
    setCurrentMeeting,
    sidebarItems,
    isCollapsed,
    toggleCollapse,
    handleRecordingToggle,
    searchTranscripts,
    searchResults,
    isSearching,
    setMeetings,
  } = useSidebar();
  const { isRecording, isPaused, isStartingRecording } = useRecordingState();
  const { betaFeatures } = useConfig();
  const motion = useMotionAfterStart();
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(['meetings']));
  const [searchText, setSearchText] = useState('');
  const [editing, setEditing] = useState<{ open: boolean; meetingId: string | null; title: string }>({
    open: false,
    meetingId: null,
    title: '',
  });
  const [deleting, setDeleting] = useState<{ open: boolean; meetingId: string | null; title?: string }>({
    open: false,
    meetingId: null,
  });

  // The meetings folder is always open.
  useEffect(() => {
    if (!expanded.has('meetings')) setExpanded((s) => new Set(s).add('meetings'));
  }, [expanded]);

  const go = (route: string) => {
    if (unsavedChangesGuard.confirmLeave()) navigate(route);
  };

  const currentId = currentMeeting.id;
  // Read when a row is opened, so typing does not hand every row a new callback.
  const searchTextRef = useRef(searchText);
  searchTextRef.current = searchText;
  const openItem = useCallback(
    (item: SidebarItem, matched: boolean) => {
      if (item.id !== currentId && !unsavedChangesGuard.confirmLeave()) return;
      setCurrentMeeting({ id: item.id, title: item.title });
      // A meeting other than the one shown starts loading with the click.
      if (isSavedMeeting(item.id) && !(item.id === currentId && pathname === '/meeting-details')) beginMeetingOpening(item.id);
      // A search result opens its meeting searched for the same words, so the matching line shows.
      const route = routeOfItem(item.id);
      const words = searchTextRef.current.trim();
      navigate(matched && words && route.includes('?') ? `${route}&match=${encodeURIComponent(words)}` : route);
    },
    [currentId, pathname, setCurrentMeeting, navigate],
  );
  const editItem = useCallback(
    (item: SidebarItem) => setEditing({ open: true, meetingId: item.id, title: item.title }),
    [],
  );
  const deleteItem = useCallback(
    (item: SidebarItem) => setDeleting({ open: true, meetingId: item.id, title: item.title }),
    [],
  );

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


  const deleteMeeting = async (meetingId: string) => {
    const isCurrent = meetingId === currentMeeting.id;
    if (isCurrent && !unsavedChangesGuard.confirmLeave()) return;
    console.log('Deleting item:', meetingId);
    try {
      await meetingService.deleteMeeting(meetingId);
      console.log('Meeting deleted successfully');
      setMeetings((list) => list.filter((m) => m.id !== meetingId));
      void Analytics.trackMeetingDeleted(meetingId);
      toast.success('Meeting removed from the local library', {
        description: 'Recording files, recovery copies and CRM publications are not removed. Manage those copies separately.',
      });
      if (isCurrent) {
        setCurrentMeeting(NEW_CALL);
        navigate('/');
      }
    } catch (error) {
      console.error('Failed to delete meeting:', error);
      toast.error('Failed to delete meeting', { description: errorMessage(error) });
    }
  };

  const closeEditor = () => setEditing({ open: false, meetingId: null, title: '' });

  const saveTitle = async () => {
    const meetingId = editing.meetingId;
    const title = editing.title.trim();
    if (!meetingId) return;
    if (!title) {
      toast.error('Meeting title cannot be empty');
      return;
    }
    try {
      await meetingService.saveMeetingTitle(meetingId, title);
      setMeetings((list) => list.map((m) => (m.id === meetingId ? { ...m, title } : m)));
      if (currentMeeting.id === meetingId) setCurrentMeeting({ id: meetingId, title });
      void Analytics.trackButtonClick('edit_meeting_title', 'sidebar');
      toast.success('Meeting title updated successfully');
      closeEditor();
    } catch (error) {
      console.error('Failed to update meeting title:', error);
      toast.error('Failed to update meeting title', { description: errorMessage(error) });
    }
  };

  // A paused recording is still in progress, but nothing is being captured: say so.
  const recordLabel = isRecording
    ? isPaused
      ? 'Recording paused...'
      : 'Recording in progress...'
    : isStartingRecording
      ? 'Recording setup in progress...'
      : 'Start Recording';
  const recordAria = isRecording
    ? isPaused
      ? 'Recording paused'
      : 'Recording in progress'
    : isStartingRecording
      ? 'Recording setup in progress'
      : 'Start recording';
  const recordDisabled = isRecording || isStartingRecording;
  // The button appears once an import handler is mounted above the sidebar.
  const showImport = betaFeatures.importAndRetranscribe && onImportAudio !== undefined;

  const collapseButton = (
    <button
      type="button"
      onClick={toggleCollapse}
      aria-label={isCollapsed ? 'Expand navigation' : 'Collapse navigation'}
      aria-expanded={!isCollapsed}
      className="flex size-9 items-center justify-center rounded-lg text-foreground/70 hover:bg-accent"
    >
      {isCollapsed ? (
        <PanelLeftOpen className="size-5" aria-hidden="true" />
      ) : (
        <PanelLeftClose className="size-5" aria-hidden="true" />
      )}
    </button>
  );

  return (
    <nav
      className="qv-sidebar dark fixed inset-y-0 left-0 z-40 flex flex-col bg-background py-4 text-foreground"
      data-collapsed={isCollapsed ? 'true' : 'false'}
      data-motion={motion ? 'on' : 'off'}
      aria-label="Main navigation"
    >
      {isCollapsed ? (
        <div className="flex h-full flex-col items-center gap-2">
          {collapseButton}
          <Logo collapsed />
          <RailButton label="Recording studio" tooltip="Home" active={pathname === '/'} onClick={() => go('/')}>
            <Home className="size-5" aria-hidden="true" />
          </RailButton>
          <RailButton
            label={recordAria}
            tooltip={recordLabel}
            disabled={recordDisabled}
            onClick={handleRecordingToggle}
            className="bg-red-600 text-white hover:bg-red-700"
          >
            <Mic className="size-5" aria-hidden="true" />
          </RailButton>
          {showImport && (
            <RailButton label="Import audio" tooltip="Import Audio" onClick={() => onImportAudio?.()}>
              <Upload className="size-5" aria-hidden="true" />
            </RailButton>
          )}
          <RailButton
            label="Open meeting library"
            tooltip="Meeting Notes"
            active={pathname.includes('/meeting-details')}
            onClick={() => {
              toggleCollapse();
              setExpanded((s) => {
                const next = new Set(s);
                if (next.has('meetings')) next.delete('meetings');
                else next.add('meetings');
                return next;
              });
            }}
          >
            <Library className="size-5" aria-hidden="true" />
          </RailButton>
          <div className="mt-auto flex flex-col items-center gap-2">
            <RailButton label="People" tooltip="People" active={pathname === '/people'} onClick={() => go('/people')}>
              <Users className="size-5" aria-hidden="true" />
            </RailButton>
            <RailButton
              label="Settings"
              tooltip="Settings"
              active={pathname === '/settings'}
              onClick={() => go('/settings')}
            >
              <Settings className="size-5" aria-hidden="true" />
            </RailButton>
            <About collapsed />
          </div>
        </div>
      ) : (
        <div className="flex h-full flex-col gap-3 px-3">
          <div className="flex items-start justify-between gap-2">
            <Logo collapsed={false} />
            {collapseButton}
          </div>
          <div className="relative">
            <Search className="absolute left-2 top-2.5 size-4 text-muted-foreground" aria-hidden="true" />
            {/* A text field: the browser's own clear button of a search field would double ours. */}
            <input
              type="text"
              role="searchbox"
              value={searchText}
              onChange={(e) => void onSearchChange(e.target.value)}
              placeholder="Search conversations…"
              aria-label="Search meeting library"
              className="h-9 w-full rounded-md border border-input bg-card pl-8 pr-8 text-sm"
            />
            {searchText && (
              <button
                type="button"
                aria-label="Clear meeting search"
                onClick={() => void onSearchChange('')}
                className="absolute right-1.5 top-1.5 flex size-6 items-center justify-center rounded hover:bg-accent"
              >
                <X className="size-4" aria-hidden="true" />
              </button>
            )}
          </div>
          <FooterButton
            active={pathname === '/'}
            onClick={() => go('/')}
            icon={<Home className="size-4" aria-hidden="true" />}
          >
            Recording studio
          </FooterButton>
          <div className="flex items-center justify-between px-1 text-xs uppercase tracking-wide text-muted-foreground">
            <span>
              Conversations <span data-testid="conversation-count">{rowCount}</span>
            </span>
            {searching && isSearching && <span className="animate-pulse">Searching...</span>}
          </div>
          <p role="status" aria-live="polite" className="sr-only" data-slot="search-count">
            {searchCount}
          </p>
          <ConversationList
            rows={rows}
            currentId={currentId}
            matches={matches}
            onOpen={openItem}
            onEdit={editItem}
            onDelete={deleteItem}
            empty={
              <div className="px-2 py-4 text-sm">
                <p className="font-medium">{searching ? 'No matching conversations' : 'A little quiet here.'}</p>
                <p className="text-muted-foreground">
                  {searching ? 'Try another word or clear the search.' : 'Your saved meetings will appear here.'}
                </p>
              </div>
            }
          />
          <div className="flex flex-col gap-1 border-t pt-3">
            <FooterButton
              disabled={recordDisabled}
              onClick={handleRecordingToggle}
              icon={<Mic className="size-4" aria-hidden="true" />}
              className="bg-red-600 text-white hover:bg-red-700"
            >
              {recordLabel}
            </FooterButton>
            {showImport && (
              <FooterButton onClick={() => onImportAudio?.()} icon={<Upload className="size-4" aria-hidden="true" />}>
                Import Audio
              </FooterButton>
            )}
            <FooterButton
              active={pathname === '/people'}
              onClick={() => go('/people')}
              icon={<Users className="size-4" aria-hidden="true" />}
            >
              People
            </FooterButton>
            <FooterButton
              active={pathname === '/settings'}
              onClick={() => go('/settings')}
              icon={<Settings className="size-4" aria-hidden="true" />}
            >
              Settings
            </FooterButton>
            <About collapsed={false} />
            <p className="mt-2 px-3 text-[10px] tracking-widest text-muted-foreground">
              <span aria-hidden="true">◌ </span>MADE FOR THE CONVERSATION
            </p>
          </div>
        </div>
      )}
      <ConfirmDeleteDialog
        open={deleting.open}
        title={deleting.title}
        onOpenChange={(open) => setDeleting((d) => ({ ...d, open }))}
        onConfirm={() => {
          if (deleting.meetingId) void deleteMeeting(deleting.meetingId);
        }}
      />
      <EditMeetingTitleDialog
        open={editing.open}
        title={editing.title}
        onTitleChange={(title) => setEditing((e) => ({ ...e, title }))}
        onSave={() => void saveTitle()}
        onCancel={closeEditor}
      />
    </nav>
  );
}
