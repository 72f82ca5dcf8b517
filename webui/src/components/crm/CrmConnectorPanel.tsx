// The connection to a Talvoric CRM workspace: pairing in the browser, the reviewed publication of
// one meeting, and the local publication queue. Everything shown comes from the core's connector.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { appService } from '@/services/appService';
import {
  crmService,
  type CrmPacket,
  type CrmPairing,
  type CrmQueueEntry,
  type CrmQueueItem,
  type CrmReview,
  type CrmStatus,
  type CrmDestination,
} from '@/services/crmService';

export const DEVICE_NAME = 'Quorvan Telix desktop';
export const DEFAULT_TALVORIC_ADDRESS = 'https://app.talvoric.com';
export const PAIRING_POLL_MS = 5000;

const GENERIC_ERROR =
  'This operation could not be completed. Check the connection and retry. Nothing is sent without your review.';
const UNAVAILABLE = 'The desktop connector is unavailable. Open this screen in the updated Quorvantelix desktop app.';
const EXPIRED = 'Connection request expired. Connect again.';
const POLL_FAILED = 'Connection could not be completed. Start again; your local meetings are unchanged.';
const UNCONFIRMED_NOTE = 'An earlier delivery remains unconfirmed; Talvoric may already have this snapshot.';

// The origin (scheme, host, port) of an address, or null when it is not one.
function originOf(address: string): string | null {
  try {
    return new URL(address).origin;
  } catch {
    return null;
  }
}

export function segmentStart(startMs: number): string {
  const minutes = Math.floor(startMs / 60000);
  const seconds = Math.floor(startMs / 1000) % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

function entryState(e: CrmQueueEntry): string {
  if (e.status === 'sent') return 'Published';
  if (e.status === 'blocked') return 'Needs attention';
  if (e.deliveryState === 'not_sent') return 'Queued locally · not sent';
  return 'Delivery unconfirmed';
}

type Report = { status?: string; error?: string };

// What a publish or retry result tells the user.
export function reportOf(item: CrmQueueItem): Report {
  if (item.status === 'sent') return { status: 'Published privately to your CRM account. No CRM business records were changed.' };
  if (item.status === 'blocked') {
    let error = item.error || 'Publication needs attention. Check the original connection before retrying.';
    if (item.deliveryState === 'unknown') error += ' ' + UNCONFIRMED_NOTE;
    return { error };
  }
  if (item.deliveryState === 'not_sent') return { status: 'Reviewed snapshot queued locally. It has not been sent.' };
  return {
    error:
      'Delivery unconfirmed. Talvoric may already have received this snapshot. Review and retry this exact snapshot; do not create a new publication to resolve a timeout.',
  };
}

export function CrmConnectorPanel({ meetingId }: { meetingId?: string }) {
  const [status, setStatus] = useState<CrmStatus | null>(null);
  const [address, setAddress] = useState(DEFAULT_TALVORIC_ADDRESS);
  const [pairing, setPairing] = useState<CrmPairing | null>(null);
  const [queue, setQueue] = useState<CrmQueueEntry[]>([]);
  const [review, setReview] = useState<CrmReview | null>(null);
  const [retryItem, setRetryItem] = useState<CrmQueueItem | null>(null);
  const [includeTranscript, setIncludeTranscript] = useState(false);
  const [aiConsent, setAiConsent] = useState(false);
  const [outgoing, setOutgoing] = useState<string | null>(null);
  const [source, setSource] = useState<'saved' | 'custom'>('saved');
  const [reviewed, setReviewed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [statusText, setStatusText] = useState('');
  const [confirmRemoval, setConfirmRemoval] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const [s, q] = await Promise.all([crmService.status(), crmService.listQueue()]);
    if (!mounted.current) return;
    setStatus(s);
    setQueue(Array.isArray(q) ? q : []);
  }, []);

  useEffect(() => {
    refresh().catch(() => {
      if (mounted.current) setError(UNAVAILABLE);
    });
  }, [refresh]);

  const closeReview = useCallback(() => {
    setReview(null);
    setRetryItem(null);
    setReviewed(false);
  }, []);

  useEffect(() => {
    closeReview();
    setOutgoing(null);
    setSource('saved');
    setIncludeTranscript(false);
    setAiConsent(false);
    setConfirmRemoval(null);
  }, [meetingId, closeReview]);

  const guard = async (action: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setStatusText('');
    try {
      await action();
    } catch (e) {
      if (mounted.current) setError(typeof e === 'string' ? e : GENERIC_ERROR);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  // Pairing poll: every 5 s while a pairing is pending, never overlapping itself.
  useEffect(() => {
    if (!pairing) return;
    let polling = false;
    let live = true;
    const timer = setInterval(() => {
      if (polling) return;
      if (Date.parse(pairing.expiresAt) <= Date.now()) {
        setPairing(null);
        setError(EXPIRED);
        return;
      }
      polling = true;
      crmService
        .pollPairing(pairing.pairingId)
        .then(async (result) => {
          if (!live) return;
          if (result?.status === 'authorized') {
            setPairing(null);
            setStatusText('Connected. No meeting has been uploaded.');
            await refresh().catch(() => undefined);
          }
        })
        .catch(() => {
          if (!live) return;
          setPairing(null);
          setError(POLL_FAILED);
        })
        .finally(() => {
          polling = false;
        });
    }, PAIRING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pairing, refresh]);

  const connect = () =>
    guard(async () => {
      const started = await crmService.startPairing(address, DEVICE_NAME);
      const typed = originOf(address);
      if (!started || typed === null || originOf(started.verificationUrl) !== typed) throw new Error('origin mismatch');
      setPairing(started);
      await appService.openExternalUrl(started.verificationUrl);
    });

  const disconnect = () =>
    guard(async () => {
      await crmService.disconnect();
      closeReview();
      await refresh();
    });

  const prepare = () =>
    guard(async () => {
      if (!meetingId) return;
      const prepared = await crmService.prepareReview({
        meetingId,
        includeTranscript,
        aiConsent,
        summaryOverride: source === 'custom' ? (outgoing ?? '') : null,
      });
      setReview(prepared);
      setRetryItem(null);
      setReviewed(false);
      if (source === 'saved') setOutgoing(prepared.packet?.summary ?? '');
    });

  const report = (item: CrmQueueItem) => {
    const r = reportOf(item);
    if (r.status) setStatusText(r.status);
    if (r.error) setError(r.error);
  };

  const publish = (sendNow: boolean) =>
    guard(async () => {
      if (review) {
        report(await crmService.publish(review.reviewId, sendNow));
      } else if (retryItem) {
        report(await crmService.retry(retryItem.id));
      }
      closeReview();
      await refresh();
    });

  const reviewRetry = (id: string) =>
    guard(async () => {
      const item = await crmService.getQueueItem(id);
      setRetryItem(item);
      setReview(null);
      setReviewed(false);
    });

  const removeLocal = (id: string) =>
    guard(async () => {
      await crmService.removeLocalCopy(id);
      if (retryItem?.id === id) closeReview();
      setConfirmRemoval(null);
      setStatusText('Local queue copy removed. Original meeting and CRM copy are unchanged.');
      await refresh();
    });

  const openPage = (url: string) =>
    guard(async () => {
      await appService.openExternalUrl(url);
    });

  const connected = status?.connected === true;
  const connection = status?.connection ?? null;
  const preview: { packet: CrmPacket; destination: CrmDestination; warnings: string[] } | null = review
    ? review.packet && review.destination
      ? { packet: review.packet, destination: review.destination, warnings: review.warnings ?? [] }
      : null
    : retryItem?.packet && retryItem.destination
      ? { packet: retryItem.packet, destination: retryItem.destination, warnings: [] }
      : null;

  const changeOption = (apply: () => void) => {
    apply();
    closeReview();
  };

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

      {!connected && (
        <div className="space-y-2">
          <label className="block text-sm font-medium" htmlFor="talvoric-address">
            Talvoric address
          </label>
          <Input
            id="talvoric-address"
            value={address}
            disabled={busy || pairing !== null}
            onChange={(e) => {
              setAddress(e.target.value);
              setPairing(null);
            }}
          />
          <Button onClick={() => void connect()} disabled={busy || pairing !== null}>
            Connect in browser
          </Button>
          {pairing && (
            <div className="space-y-1">
              <p className="text-sm">In the browser, confirm the workspace and compare this code:</p>
              <p className="font-mono text-3xl tracking-widest" data-testid="pairing-code">
                {pairing.userCode}
              </p>
              <Button variant="outline" onClick={() => void openPage(pairing.verificationUrl)}>
                Reopen connection page
              </Button>
            </div>
          )}
          <p className="text-xs text-muted-foreground">
            Your CRM administrator must enable Quorvantelix. Connecting does not upload your library. Credentials stay
            in memory; reconnect after restarting the app.
          </p>
        </div>
      )}

      {connected && connection && (
        <div className="space-y-1 text-sm">
          <p>{connection.baseUrl}</p>
          <p>{'Workspace ' + connection.workspaceId + ' · Account ' + connection.userId}</p>
          <Button variant="outline" size="sm" onClick={() => void disconnect()} disabled={busy}>
            Disconnect
          </Button>
        </div>
      )}

      {meetingId && connected && (
        <div className="space-y-3">
          <p className="text-sm">
            Use the saved summary, or write a separate summary for this publication. Your original meeting stays
            unchanged.
          </p>
          <label className="block text-sm font-medium">
            Summary source
            <select
              className="mt-1 block w-full rounded-md border bg-background p-2"
              value={source}
              disabled={busy}
              onChange={(e) => changeOption(() => setSource(e.target.value as 'saved' | 'custom'))}
            >
              <option value="saved">Saved meeting summary</option>
              <option value="custom">Write or edit outgoing summary</option>
            </select>
          </label>
          {source === 'saved' ? (
            <p className="text-xs text-muted-foreground">
              Save any summary edits in the meeting first. No generated summary yet? Choose “Write or edit outgoing
              summary” above.
            </p>
          ) : (
            <label className="block text-sm font-medium">
              Outgoing summary
              <textarea
                className="mt-1 block min-h-24 w-full rounded-md border bg-background p-2"
                placeholder="Write only the information you want to share with Talvoric."
                value={outgoing ?? ''}
                disabled={busy}
                onChange={(e) => changeOption(() => setOutgoing(e.target.value))}
              />
            </label>
          )}
          <label className="flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              checked={includeTranscript}
              onChange={(e) => changeOption(() => setIncludeTranscript(e.target.checked))}
            />
            Include the full transcript. Audio is never uploaded.
          </label>
          <label className="flex items-start gap-2 text-sm">
            <input type="checkbox" checked={aiConsent} onChange={(e) => changeOption(() => setAiConsent(e.target.checked))} />
            Allow meeting-assistant use under the CRM privacy policy. Each outgoing AI request still requires review;
            storing a meeting alone does not call an AI provider.
          </label>
          <p className="text-xs text-muted-foreground">
            For an existing publication, change AI permission in Talvoric. Later uploads preserve the permission and
            record link already set there.
          </p>
          <Button onClick={() => void prepare()} disabled={busy}>
            Prepare publication preview
          </Button>
        </div>
      )}

      {preview && (
        <div className="space-y-2 rounded-md border p-3" data-testid="crm-preview">
          <h4 className="font-semibold">Exactly what will be published</h4>
          <p className="text-sm">
            {preview.destination.baseUrl +
              ' · workspace ' +
              preview.destination.workspaceId +
              ' · private to account ' +
              preview.destination.userId}
          </p>
          <p className="font-medium">{preview.packet.title}</p>
          <pre className="whitespace-pre-wrap text-sm">{preview.packet.summary || '(No summary)'}</pre>
          {preview.packet.segments && preview.packet.segments.length > 0 ? (
            <details>
              <summary className="text-sm">{'Transcript: ' + preview.packet.segments.length + ' segments — review content'}</summary>
              <ul className="space-y-1 text-sm">
                {preview.packet.segments.map((s) => (
                  <li key={s.id}>
                    {segmentStart(s.startMs)} {s.text}
                  </li>
                ))}
              </ul>
            </details>
          ) : (
            <p className="text-sm">No transcript or audio included.</p>
          )}
          {preview.warnings.map((w) => (
            <p key={w} className="text-sm text-amber-700 dark:text-amber-400">
              {w}
            </p>
          ))}
          <p className="text-xs">
            {'AI permission: ' +
              (preview.packet.aiConsent ? 'Allowed under the CRM policy, with request review' : 'Not allowed') +
              '. Summary and transcript may contain personal or health information. This review is not a legal compliance determination.'}
          </p>
          <label className="flex items-start gap-2 text-sm">
            <input type="checkbox" checked={reviewed} onChange={(e) => setReviewed(e.target.checked)} />
            I reviewed this content and destination and am authorised to publish it.
          </label>
          <div className="flex flex-wrap gap-2">
            <Button onClick={() => void publish(true)} disabled={busy || !reviewed}>
              {review ? 'Publish to CRM' : 'Retry this exact publication'}
            </Button>
            {review && (
              <Button variant="outline" onClick={() => void publish(false)} disabled={busy || !reviewed}>
                Queue for later
              </Button>
            )}
            <Button variant="ghost" onClick={closeReview}>
              Cancel review
            </Button>
          </div>
        </div>
      )}

      <details open>
        <summary className="font-medium">{'Publication queue (' + queue.length + ')'}</summary>
        <p className="text-xs text-muted-foreground">
          Queued copies remain on this computer. Retry is explicit; reconnecting never changes their destination.
          Disconnecting does not delete published copies.
        </p>
        <Button variant="outline" size="sm" disabled={busy} onClick={() => void guard(refresh)}>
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
                  <Button size="sm" variant="outline" disabled={busy || !connected} onClick={() => void reviewRetry(e.id)}>
                    Review retry
                  </Button>
                )}
                {e.status === 'sent' && e.remoteMeetingId && e.destination && (
                  <Button
                    size="sm"
                    variant="outline"
                    onClick={() =>
                      void openPage(e.destination!.baseUrl + '/meetings/' + encodeURIComponent(e.remoteMeetingId!))
                    }
                  >
                    Open in CRM
                  </Button>
                )}
                <Button size="sm" variant="ghost" disabled={busy} onClick={() => setConfirmRemoval(e.id)}>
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
                  <Button size="sm" variant="destructive" disabled={busy} onClick={() => void removeLocal(e.id)}>
                    Confirm local removal
                  </Button>
                  <Button size="sm" variant="outline" onClick={() => setConfirmRemoval(null)}>
                    Keep copy
                  </Button>
                </div>
              )}
            </li>
          ))}
        </ul>
      </details>
    </section>
  );
}
