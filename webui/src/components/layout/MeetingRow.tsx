// One meeting's row of the sidebar's conversations: opening it, and its rename and delete (buttons, F2 and Delete).
import { FileText, NotebookText, Pencil, Trash2 } from 'lucide-react';
import { memo, type KeyboardEvent } from 'react';
import type { SidebarItem } from '@/contexts/SidebarContext';
import { cn } from '@/lib/utils';
import { prefetchMeetingPage } from '@/pages/routeChunks';
import { isSavedMeeting } from './sidebarItems';

export interface RowActions {
  onOpen: (item: SidebarItem, matched: boolean) => void;
  onEdit: (item: SidebarItem) => void;
  onDelete: (item: SidebarItem) => void;
}

// One meeting's row of the conversations grid: the meeting's button, then its actions.
export const MeetingRow = memo(function MeetingRow({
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
