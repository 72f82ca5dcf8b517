import { StudioHeader } from '@/pages/StudioHeader';
import { cn } from '@/lib/utils';

const TABS = ['Models', 'General', 'Recordings', 'Transcription', 'Summary', 'Beta', 'Talvoric'] as const;

export function SettingsPage() {
  const open = 'General';
  return (
    <div className="flex h-full flex-col overflow-y-auto">
      <StudioHeader crumb="Preferences" title="Settings" subtitle="Your workflow, your controls." />
      <div className="flex flex-1 gap-8 px-8 py-6">
        <aside className="w-48 shrink-0">
          <p className="qv-label mb-2 text-xs uppercase tracking-wide text-muted-foreground">Workspace controls</p>
          <div role="tablist" aria-orientation="vertical" className="flex flex-col gap-1">
            {TABS.map((tab) => (
              <button
                key={tab}
                type="button"
                role="tab"
                aria-selected={tab === open}
                className={cn('rounded-md px-3 py-2 text-left text-sm', tab === open ? 'bg-accent font-semibold' : 'hover:bg-accent')}
              >
                {tab}
              </button>
            ))}
          </div>
        </aside>
        <section role="tabpanel" className="flex-1">
          <h2 className="text-xl font-semibold">General</h2>
          <p className="text-muted-foreground">Set the small details that make Quorvan Telix feel like your own workspace.</p>
          <p className="mt-6 text-sm text-muted-foreground">Loading Preferences...</p>
        </section>
      </div>
    </div>
  );
}
