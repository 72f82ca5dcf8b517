// The main navigation: collapsed, a rail of icon buttons; expanded, the search, the conversations and
// the footer's buttons. Both can record, import, and open the studio, the library, People and Settings.
import { PanelLeftClose, PanelLeftOpen } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { ConfirmDeleteDialog, EditMeetingTitleDialog } from '@/components/layout/MeetingDialogs';
import { useConfig } from '@/contexts/ConfigContext';
import { useMotionAfterStart } from '@/hooks/useMotionAfterStart';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { useSidebar, type SidebarItem } from '@/contexts/SidebarContext';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { beginMeetingOpening } from '@/services/meetingOpening';
import { SidebarPanel } from './SidebarPanel';
import { SidebarRail } from './SidebarRail';
import { isSavedMeeting, routeOfItem } from './sidebarItems';
import { useMeetingEdits } from './useMeetingEdits';
import { useSidebarSearch } from './useSidebarSearch';

export { CONVERSATIONS_KEYS_HINT, VIRTUALIZE_ROWS_FROM } from './ConversationList';
export { SEARCH_COUNT_SETTLE_MS, filterItems, routeOfItem, searchResultText } from './sidebarItems';

export function Sidebar({ onImportAudio }: { onImportAudio?: () => void }) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const { currentMeeting, setCurrentMeeting, isCollapsed, toggleCollapse, handleRecordingToggle, isSearching } =
    useSidebar();
  const { isRecording, isPaused, isStartingRecording } = useRecordingState();
  const { betaFeatures } = useConfig();
  const motion = useMotionAfterStart();
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(['meetings']));
  const search = useSidebarSearch(expanded, setExpanded);
  const edits = useMeetingEdits();
  const { editing, setEditing, deleting, setDeleting } = edits;

  // The meetings folder is always open.
  useEffect(() => {
    if (!expanded.has('meetings')) setExpanded((s) => new Set(s).add('meetings'));
  }, [expanded]);

  const go = (route: string) => {
    if (unsavedChangesGuard.confirmLeave()) navigate(route);
  };

  const currentId = currentMeeting.id;
  // Read when a row is opened, so typing does not hand every row a new callback.
  const searchTextRef = useRef(search.searchText);
  searchTextRef.current = search.searchText;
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
  const record = {
    label: recordLabel,
    aria: recordAria,
    disabled: isRecording || isStartingRecording,
    toggle: handleRecordingToggle,
  };
  // The button appears once an import handler is mounted above the sidebar.
  const showImport = betaFeatures.importAndRetranscribe && onImportAudio !== undefined;
  const importAudio = showImport ? () => onImportAudio?.() : null;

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

  const openLibrary = () => {
    toggleCollapse();
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has('meetings')) next.delete('meetings');
      else next.add('meetings');
      return next;
    });
  };

  const shared = { pathname, go, collapseButton, record, importAudio };
  return (
    <nav
      className="qv-sidebar dark fixed inset-y-0 left-0 z-40 flex flex-col bg-background py-4 text-foreground"
      data-collapsed={isCollapsed ? 'true' : 'false'}
      data-motion={motion ? 'on' : 'off'}
      aria-label="Main navigation"
    >
      {isCollapsed ? (
        <SidebarRail {...shared} openLibrary={openLibrary} />
      ) : (
        <SidebarPanel
          {...shared}
          search={search}
          isSearching={isSearching}
          currentId={currentId}
          onOpen={openItem}
          onEdit={edits.editItem}
          onDelete={edits.deleteItem}
        />
      )}
      <ConfirmDeleteDialog
        open={deleting.open}
        title={deleting.title}
        onOpenChange={(open) => setDeleting((d) => ({ ...d, open }))}
        onConfirm={() => {
          if (deleting.meetingId) void edits.deleteMeeting(deleting.meetingId);
        }}
      />
      <EditMeetingTitleDialog
        open={editing.open}
        title={editing.title}
        onTitleChange={(title) => setEditing((e) => ({ ...e, title }))}
        onSave={() => void edits.saveTitle()}
        onCancel={edits.closeEditor}
      />
    </nav>
  );
}
