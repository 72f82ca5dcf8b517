// The expanded sidebar: the search, the conversations and the footer's buttons.
import { Home, Mic, Search, Settings, Upload, Users, X } from 'lucide-react';
import { About, Logo } from '@/components/about/About';
import { ConversationList } from './ConversationList';
import type { RowActions } from './MeetingRow';
import { FooterButton } from './SidebarButtons';
import type { SidebarRailProps } from './SidebarRail';
import type { SidebarSearch } from './useSidebarSearch';

export interface SidebarPanelProps extends Omit<SidebarRailProps, 'openLibrary'>, RowActions {
  search: SidebarSearch;
  isSearching: boolean;
  currentId: string;
}

export function SidebarPanel(props: SidebarPanelProps) {
  const { pathname, go, collapseButton, record, importAudio, search, isSearching, currentId } = props;
  return (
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
          value={search.searchText}
          onChange={(e) => void search.onSearchChange(e.target.value)}
          placeholder="Search conversations…"
          aria-label="Search meeting library"
          className="h-9 w-full rounded-md border border-input bg-card pl-8 pr-8 text-sm"
        />
        {search.searchText && (
          <button
            type="button"
            aria-label="Clear meeting search"
            onClick={() => void search.onSearchChange('')}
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
          Conversations <span data-testid="conversation-count">{search.rowCount}</span>
        </span>
        {search.searching && isSearching && <span className="animate-pulse">Searching...</span>}
      </div>
      <p role="status" aria-live="polite" className="sr-only" data-slot="search-count">
        {search.searchCount}
      </p>
      <ConversationList
        rows={search.rows}
        currentId={currentId}
        matches={search.matches}
        onOpen={props.onOpen}
        onEdit={props.onEdit}
        onDelete={props.onDelete}
        empty={
          <div className="px-2 py-4 text-sm">
            <p className="font-medium">{search.searching ? 'No matching conversations' : 'A little quiet here.'}</p>
            <p className="text-muted-foreground">
              {search.searching ? 'Try another word or clear the search.' : 'Your saved meetings will appear here.'}
            </p>
          </div>
        }
      />
      <div className="flex flex-col gap-1 border-t pt-3">
        <FooterButton
          disabled={record.disabled}
          onClick={record.toggle}
          icon={<Mic className="size-4" aria-hidden="true" />}
          className="bg-red-600 text-white hover:bg-red-700"
        >
          {record.label}
        </FooterButton>
        {importAudio && (
          <FooterButton onClick={importAudio} icon={<Upload className="size-4" aria-hidden="true" />}>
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
  );
}
