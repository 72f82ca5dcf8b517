import { Home, Library, Settings, Users } from 'lucide-react';
import type { ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { cn } from '@/lib/utils';

function RailButton({ label, active, onClick, children }: {
  label: string;
  active?: boolean;
  onClick?: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-current={active ? 'page' : undefined}
      onClick={onClick}
      className={cn(
        'flex size-11 items-center justify-center rounded-lg text-foreground/80 hover:bg-accent hover:text-foreground',
        active && 'bg-accent text-foreground',
      )}
    >
      {children}
    </button>
  );
}

// The navigation rail in its collapsed form; always dark.
export function Sidebar() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  return (
    <nav
      className="qv-sidebar dark fixed inset-y-0 left-0 z-40 flex flex-col items-center gap-2 bg-background py-4 text-foreground"
      data-collapsed="true"
      aria-label="Main navigation"
    >
      <div className="mb-2 flex size-11 items-center justify-center rounded-lg bg-primary text-sm font-bold text-primary-foreground">
        v2
      </div>
      <RailButton label="Recording studio" active={pathname === '/'} onClick={() => navigate('/')}>
        <Home className="size-5" aria-hidden="true" />
      </RailButton>
      <RailButton label="Open meeting library" active={pathname.includes('/meeting-details')}>
        <Library className="size-5" aria-hidden="true" />
      </RailButton>
      <div className="mt-auto flex flex-col gap-2">
        <RailButton label="People" active={pathname === '/people'} onClick={() => navigate('/people')}>
          <Users className="size-5" aria-hidden="true" />
        </RailButton>
        <RailButton label="Settings" active={pathname === '/settings'} onClick={() => navigate('/settings')}>
          <Settings className="size-5" aria-hidden="true" />
        </RailButton>
      </div>
    </nav>
  );
}
