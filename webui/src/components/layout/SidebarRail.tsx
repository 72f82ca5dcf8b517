// The collapsed sidebar: a rail of icon buttons with tooltips.
import { Home, Library, Mic, Settings, Upload, Users } from 'lucide-react';
import type { ReactNode } from 'react';
import { About, Logo } from '@/components/about/About';
import { RailButton } from './SidebarButtons';

export interface SidebarRecordButton {
  label: string;
  aria: string;
  disabled: boolean;
  toggle: () => void;
}

export interface SidebarRailProps {
  pathname: string;
  go: (route: string) => void;
  collapseButton: ReactNode;
  record: SidebarRecordButton;
  // Shown once an import handler is mounted above the sidebar.
  importAudio: (() => void) | null;
  openLibrary: () => void;
}

export function SidebarRail({ pathname, go, collapseButton, record, importAudio, openLibrary }: SidebarRailProps) {
  return (
    <div className="flex h-full flex-col items-center gap-2">
      {collapseButton}
      <Logo collapsed />
      <RailButton label="Recording studio" tooltip="Home" active={pathname === '/'} onClick={() => go('/')}>
        <Home className="size-5" aria-hidden="true" />
      </RailButton>
      <RailButton
        label={record.aria}
        tooltip={record.label}
        disabled={record.disabled}
        onClick={record.toggle}
        className="bg-red-600 text-white hover:bg-red-700"
      >
        <Mic className="size-5" aria-hidden="true" />
      </RailButton>
      {importAudio && (
        <RailButton label="Import audio" tooltip="Import Audio" onClick={importAudio}>
          <Upload className="size-5" aria-hidden="true" />
        </RailButton>
      )}
      <RailButton
        label="Open meeting library"
        tooltip="Meeting Notes"
        active={pathname.includes('/meeting-details')}
        onClick={openLibrary}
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
  );
}
