// Exactly what a publication sends and where, with the reviewer's confirmation and the publish,
// queue and cancel actions (a retry sends the queued snapshot as it is).
import { Button } from '@/components/ui/button';
import { segmentStart } from './crmTexts';
import type { CrmPreview, CrmReviewState } from './useCrmReview';

export interface CrmPreviewCardProps {
  preview: CrmPreview;
  review: CrmReviewState;
  busy: boolean;
}

export function CrmPreviewCard({ preview, review, busy }: CrmPreviewCardProps) {
  const { reviewed } = review;
  const isNew = review.review !== null;
  return (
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
        <input type="checkbox" checked={reviewed} onChange={(e) => review.setReviewed(e.target.checked)} />
        I reviewed this content and destination and am authorised to publish it.
      </label>
      <div className="flex flex-wrap gap-2">
        <Button onClick={() => void review.publish(true)} disabled={busy || !reviewed}>
          {isNew ? 'Publish to CRM' : 'Retry this exact publication'}
        </Button>
        {isNew && (
          <Button variant="outline" onClick={() => void review.publish(false)} disabled={busy || !reviewed}>
            Queue for later
          </Button>
        )}
        <Button variant="ghost" onClick={review.closeReview}>
          Cancel review
        </Button>
      </div>
    </div>
  );
}
