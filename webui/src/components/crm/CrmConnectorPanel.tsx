// The connection to a Talvoric CRM workspace: pairing in the browser, the reviewed publication of
// one meeting, and the local publication queue. Everything shown comes from the core's connector.
import { useEffect, useState } from 'react';
import { crmService } from '@/services/crmService';
import { CrmConnectionInfo, CrmPairingSection } from './CrmConnectionSection';
import { CrmPreviewCard } from './CrmPreviewCard';
import { CrmQueue } from './CrmQueue';
import { CrmReviewOptions } from './CrmReviewOptions';
import { useCrmConnection } from './useCrmConnection';
import { useCrmReview } from './useCrmReview';

export { DEFAULT_TALVORIC_ADDRESS, DEVICE_NAME, PAIRING_POLL_MS, reportOf, segmentStart } from './crmTexts';

export function CrmConnectorPanel({ meetingId }: { meetingId?: string }) {
  const crm = useCrmConnection();
  const review = useCrmReview(meetingId, crm);
  const [confirmRemoval, setConfirmRemoval] = useState<string | null>(null);
  const { busy, error, statusText, guard, refresh } = crm;
  const { closeReview, resetForMeeting } = review;

  useEffect(() => {
    resetForMeeting();
    setConfirmRemoval(null);
  }, [meetingId, resetForMeeting]);

  const disconnect = () =>
    guard(async () => {
      await crmService.disconnect();
      closeReview();
      await refresh();
    });

  const removeLocal = (id: string) =>
    guard(async () => {
      await crmService.removeLocalCopy(id);
      if (review.retryItem?.id === id) closeReview();
      setConfirmRemoval(null);
      crm.setStatusText('Local queue copy removed. Original meeting and CRM copy are unchanged.');
      await refresh();
    });

  const connected = crm.status?.connected === true;
  const connection = crm.status?.connection ?? null;

  return (
    <section aria-label="Talvoric connection and publication" className="space-y-4 rounded-lg border p-4">
      <header className="space-y-1">
        <div className="flex items-center justify-between gap-2">
          <h3 className="text-lg font-semibold">{meetingId ? 'Review for CRM' : 'Connect Talvoric'}</h3>
          <span className="rounded-full border px-2 py-0.5 text-xs">
            {connected ? 'Connected · private publications' : 'Local only'}
          </span>
        </div>
        <p className="text-sm text-muted-foreground">
          Keep the original on this computer. Publish only the information you review.
        </p>
        {error && (
          <p role="alert" className="text-sm text-destructive">
            {error}
          </p>
        )}
        {statusText && (
          <p role="status" className="text-sm text-emerald-700 dark:text-emerald-400">
            {statusText}
          </p>
        )}
      </header>

      {!connected && <CrmPairingSection crm={crm} />}

      {connected && connection && (
        <CrmConnectionInfo connection={connection} busy={busy} onDisconnect={() => void disconnect()} />
      )}

      {meetingId && connected && <CrmReviewOptions review={review} busy={busy} />}

      {review.preview && <CrmPreviewCard preview={review.preview} review={review} busy={busy} />}

      <CrmQueue
        queue={crm.queue}
        busy={busy}
        connected={connected}
        confirmRemoval={confirmRemoval}
        onConfirmRemoval={setConfirmRemoval}
        onRefresh={() => void guard(refresh)}
        onReviewRetry={(id) => void review.reviewRetry(id)}
        onOpenPage={(url) => void crm.openPage(url)}
        onRemove={(id) => void removeLocal(id)}
      />
    </section>
  );
}
