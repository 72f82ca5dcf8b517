// The local publication queue: each entry's state, and its retry review, CRM page and local removal
// (after a confirmation that says what removal does not do).
import { Button } from '@/components/ui/button';
import type { CrmQueueEntry } from '@/services/crmService';
import { UNCONFIRMED_NOTE, entryState } from './crmTexts';

export interface CrmQueueProps {
  queue: CrmQueueEntry[];
  busy: boolean;
  connected: boolean;
  confirmRemoval: string | null;
  onConfirmRemoval: (id: string | null) => void;
  onRefresh: () => void;
  onReviewRetry: (id: string) => void;
  onOpenPage: (url: string) => void;
  onRemove: (id: string) => void;
}

export function CrmQueue({ queue, busy, connected, confirmRemoval, ...on }: CrmQueueProps) {
  return (
    <details open>
      <summary className="font-medium">{'Publication queue (' + queue.length + ')'}</summary>
      <p className="text-xs text-muted-foreground">
        Queued copies remain on this computer. Retry is explicit; reconnecting never changes their destination.
        Disconnecting does not delete published copies.
      </p>
      <Button variant="outline" size="sm" disabled={busy} onClick={on.onRefresh}>
        Refresh
      </Button>
      <ul className="mt-2 space-y-2">
        {queue.map((e) => (
          <li key={e.id} className="rounded-md border p-2 text-sm" data-testid="crm-queue-entry">
            <p className="font-medium">{e.packet?.title || e.title || 'Reviewed meeting'}</p>
            <p>{entryState(e)}</p>
            {e.error && <p className="text-destructive">{e.error}</p>}
            {e.status === 'blocked' && e.deliveryState === 'unknown' && <p>{UNCONFIRMED_NOTE}</p>}
            <div className="mt-1 flex flex-wrap gap-2">
              {e.status !== 'sent' && (
                <Button
                  size="sm"
                  variant="outline"
                  disabled={busy || !connected}
                  onClick={() => on.onReviewRetry(e.id)}
                >
                  Review retry
                </Button>
              )}
              {e.status === 'sent' && e.remoteMeetingId && e.destination && (
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() =>
                    on.onOpenPage(e.destination!.baseUrl + '/meetings/' + encodeURIComponent(e.remoteMeetingId!))
                  }
                >
                  Open in CRM
                </Button>
              )}
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => on.onConfirmRemoval(e.id)}>
                Remove local copy
              </Button>
            </div>
            {confirmRemoval === e.id && (
              <div className="mt-2 space-y-1">
                <p>
                  Remove this publication snapshot from the local queue? This does not delete the original meeting or
                  withdraw a CRM publication. A revision number is retained to prevent duplicate uploads; this is not
                  secure erasure of backups.
                </p>
                <Button size="sm" variant="destructive" disabled={busy} onClick={() => on.onRemove(e.id)}>
                  Confirm local removal
                </Button>
                <Button size="sm" variant="outline" onClick={() => on.onConfirmRemoval(null)}>
                  Keep copy
                </Button>
              </div>
            )}
          </li>
        ))}
      </ul>
    </details>
  );
}
