import { StudioHeader } from '@/pages/StudioHeader';

export function PeoplePage() {
  return (
    <div className="flex h-full flex-col overflow-y-auto">
      <StudioHeader crumb="People" title="People" />
      <p className="px-8 py-6 text-sm text-muted-foreground">Loading…</p>
    </div>
  );
}
