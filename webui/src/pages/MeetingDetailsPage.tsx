import { Loader2 } from 'lucide-react';

// Rendered by its scripts alone: what it shows depends on the `id` query.
export function MeetingDetailsPage() {
  return (
    <div className="flex h-full items-center justify-center">
      <Loader2 className="size-8 animate-spin text-muted-foreground" aria-label="Loading" />
    </div>
  );
}
