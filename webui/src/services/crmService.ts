// Client of the core's CRM connector commands (pairing, review, publication queue).
import { invoke } from '@/core/bridge';

export interface CrmConnection {
  baseUrl: string;
  workspaceId: string;
  userId: string;
  expiresAt?: string;
}

export interface CrmStatus {
  connected: boolean;
  sourceId?: string;
  connection?: CrmConnection | null;
}

export interface CrmPairing {
  pairingId: string;
  userCode: string;
  verificationUrl: string;
  expiresAt: string;
}

export interface CrmPollResult {
  status: 'pending' | 'authorized';
  connection?: CrmConnection;
}

export interface CrmDestination {
  baseUrl: string;
  workspaceId: string;
  userId: string;
  sourceId?: string;
}

export interface CrmSegment {
  id: string;
  startMs: number;
  endMs: number;
  text: string;
  speaker?: string | null;
}

export interface CrmPacket {
  version?: number;
  sourceId?: string;
  localMeetingId?: string;
  revision?: number;
  title?: string | null;
  startedAt?: string | null;
  summary?: string | null;
  segments?: CrmSegment[] | null;
  recordId?: string | null;
  aiConsent?: boolean;
}

export interface CrmReview {
  reviewId: string;
  destination: CrmDestination;
  packet: CrmPacket;
  warnings?: string[];
  expiresAt?: string;
}

export interface CrmQueueEntry {
  id: string;
  status: 'queued' | 'sent' | 'blocked' | string;
  deliveryState: 'not_sent' | 'unknown' | 'confirmed' | 'rejected' | string;
  destination?: CrmDestination | null;
  title?: string | null;
  localMeetingId?: string;
  revision?: number;
  createdAt?: string;
  error?: string | null;
  remoteMeetingId?: string | null;
  packet?: CrmPacket | null;
}

export type CrmQueueItem = CrmQueueEntry;

export const crmService = {
  status: () => invoke<CrmStatus>('crm_connector_status'),
  listQueue: () => invoke<CrmQueueEntry[]>('crm_connector_list_queue'),
  startPairing: (baseUrl: string, deviceName: string) =>
    invoke<CrmPairing>('crm_connector_start_pairing', { baseUrl, deviceName }),
  pollPairing: (pairingId: string) => invoke<CrmPollResult>('crm_connector_poll_pairing', { pairingId }),
  disconnect: () => invoke<void>('crm_connector_disconnect'),
  prepareReview: (args: { meetingId: string; includeTranscript: boolean; aiConsent: boolean; summaryOverride: string | null }) =>
    invoke<CrmReview>('crm_connector_prepare_review', { ...args }),
  publish: (reviewId: string, sendNow: boolean) =>
    invoke<CrmQueueItem>('crm_connector_publish', { reviewId, reviewAccepted: true, sendNow }),
  retry: (queueId: string) => invoke<CrmQueueItem>('crm_connector_retry', { queueId, reviewAccepted: true }),
  getQueueItem: (queueId: string) => invoke<CrmQueueItem>('crm_connector_get_queue_item', { queueId }),
  removeLocalCopy: (queueId: string) =>
    invoke<{ removed: boolean; crmCopyUnaffected: boolean }>('crm_connector_remove_local_copy', { queueId, confirmed: true }),
};
