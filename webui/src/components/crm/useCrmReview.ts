// The CRM panel's review of one publication: the options of a new one (summary source, outgoing
// summary, transcript, AI permission), the prepared review or the queued item under retry, the
// reviewer's confirmation, and publishing, queueing or retrying it.
import { useCallback, useState } from 'react';
import {
  crmService,
  type CrmDestination,
  type CrmPacket,
  type CrmQueueItem,
  type CrmReview,
} from '@/services/crmService';
import { reportOf } from './crmTexts';
import type { CrmConnectionState } from './useCrmConnection';

export type SummarySource = 'saved' | 'custom';

export interface CrmPreview {
  packet: CrmPacket;
  destination: CrmDestination;
  warnings: string[];
}

export function useCrmReview(meetingId: string | undefined, connection: CrmConnectionState) {
  const { guard, refresh, setError, setStatusText } = connection;
  const [review, setReview] = useState<CrmReview | null>(null);
  const [retryItem, setRetryItem] = useState<CrmQueueItem | null>(null);
  const [includeTranscript, setIncludeTranscript] = useState(false);
  const [aiConsent, setAiConsent] = useState(false);
  const [outgoing, setOutgoing] = useState<string | null>(null);
  const [source, setSource] = useState<SummarySource>('saved');
  const [reviewed, setReviewed] = useState(false);

  const closeReview = useCallback(() => {
    setReview(null);
    setRetryItem(null);
    setReviewed(false);
  }, []);

  // A meeting change starts over; `onMeetingChange` clears what the panel keeps besides.
  const resetForMeeting = useCallback(() => {
    closeReview();
    setOutgoing(null);
    setSource('saved');
    setIncludeTranscript(false);
    setAiConsent(false);
  }, [closeReview]);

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

  const preview: CrmPreview | null = review
    ? review.packet && review.destination
      ? { packet: review.packet, destination: review.destination, warnings: review.warnings ?? [] }
      : null
    : retryItem?.packet && retryItem.destination
      ? { packet: retryItem.packet, destination: retryItem.destination, warnings: [] }
      : null;

  // A changed option makes the prepared review stale.
  const changeOption = (apply: () => void) => {
    apply();
    closeReview();
  };

  return {
    review,
    retryItem,
    preview,
    options: { source, outgoing, includeTranscript, aiConsent },
    setSource: (next: SummarySource) => changeOption(() => setSource(next)),
    setOutgoing: (next: string) => changeOption(() => setOutgoing(next)),
    setIncludeTranscript: (next: boolean) => changeOption(() => setIncludeTranscript(next)),
    setAiConsent: (next: boolean) => changeOption(() => setAiConsent(next)),
    reviewed,
    setReviewed,
    closeReview,
    resetForMeeting,
    prepare,
    publish,
    reviewRetry,
  };
}

export type CrmReviewState = ReturnType<typeof useCrmReview>;
