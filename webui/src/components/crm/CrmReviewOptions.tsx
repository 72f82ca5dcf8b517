// The options of a new publication of a meeting: the summary source (the saved summary, or an
// outgoing one written here), the transcript and the AI permission, and the preview's preparation.
import { Button } from '@/components/ui/button';
import type { CrmReviewState, SummarySource } from './useCrmReview';

export function CrmReviewOptions({ review, busy }: { review: CrmReviewState; busy: boolean }) {
  const { source, outgoing, includeTranscript, aiConsent } = review.options;
  return (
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
          onChange={(e) => review.setSource(e.target.value as SummarySource)}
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
            onChange={(e) => review.setOutgoing(e.target.value)}
          />
        </label>
      )}
      <label className="flex items-start gap-2 text-sm">
        <input
          type="checkbox"
          checked={includeTranscript}
          onChange={(e) => review.setIncludeTranscript(e.target.checked)}
        />
        Include the full transcript. Audio is never uploaded.
      </label>
      <label className="flex items-start gap-2 text-sm">
        <input type="checkbox" checked={aiConsent} onChange={(e) => review.setAiConsent(e.target.checked)} />
        Allow meeting-assistant use under the CRM privacy policy. Each outgoing AI request still requires review;
        storing a meeting alone does not call an AI provider.
      </label>
      <p className="text-xs text-muted-foreground">
        For an existing publication, change AI permission in Talvoric. Later uploads preserve the permission and
        record link already set there.
      </p>
      <Button onClick={() => void review.prepare()} disabled={busy}>
        Prepare publication preview
      </Button>
    </div>
  );
}
