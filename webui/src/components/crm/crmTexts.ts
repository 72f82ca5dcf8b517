// The CRM panel's texts, and what it derives from the connector's answers.
import type { CrmQueueEntry, CrmQueueItem } from '@/services/crmService';

export const DEVICE_NAME = 'Quorvan Telix desktop';
export const DEFAULT_TALVORIC_ADDRESS = 'https://app.talvoric.com';
export const PAIRING_POLL_MS = 5000;

export const GENERIC_ERROR =
  'This operation could not be completed. Check the connection and retry. Nothing is sent without your review.';
export const UNAVAILABLE = 'The desktop connector is unavailable. Open this screen in the updated Quorvantelix desktop app.';
export const EXPIRED = 'Connection request expired. Connect again.';
export const POLL_FAILED = 'Connection could not be completed. Start again; your local meetings are unchanged.';
export const UNCONFIRMED_NOTE = 'An earlier delivery remains unconfirmed; Talvoric may already have this snapshot.';

// The origin (scheme, host, port) of an address, or null when it is not one.
export function originOf(address: string): string | null {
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

export function entryState(e: CrmQueueEntry): string {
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
