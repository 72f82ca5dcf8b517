// What the page makes of the core's answers about a summary run it follows: a cancelled run shows the
// saved summary again; a failed regeneration restores the previous summary when one is saved; a
// finished run shows its report and may rename the meeting. Answers of an older run change nothing.
import { useCallback } from 'react';
import { toast } from 'sonner';
import { hasVisibleSummaryContent, parseSummaryReport } from '@/lib/summaryContent';
import { summaryService, type SummaryUpdate } from '@/services/summaryService';
import type { PageStatus } from '@/pages/meeting-details/summaryStatus';

type Report = Record<string, unknown>;

export interface SummaryUpdateSteps {
  // Whether an answer of run `gen` for `meetingId` still concerns the page.
  current: (gen: number, meetingId: string) => boolean;
  fail: (gen: number, regen: boolean, text: string, reason?: string) => void;
  finishAnalytics: (gen: number, outcome: 'ok' | 'fallback' | null, reason?: string) => void;
  // The page as it stands when an answer comes.
  page: { current: { meeting: { id: string }; onTitle: (title: string) => void; onCompleted?: () => void } };
  setReport: (report: Report | null) => void;
  setStatus: (status: PageStatus) => void;
  setError: (error: string | null) => void;
}

// The handler of run `gen`'s answers, made when the run is started or followed again.
export function useSummaryUpdates({
  current,
  fail,
  finishAnalytics,
  page,
  setReport,
  setStatus,
  setError,
}: SummaryUpdateSteps) {
  return useCallback(
    (gen: number, regen: boolean) => async (record: SummaryUpdate) => {
      const meetingId = page.current.meeting.id;
      if (!current(gen, meetingId)) return;
      if (record.status === 'cancelled') {
        let reloaded: SummaryUpdate;
        try {
          reloaded = await summaryService.getSummary(meetingId);
        } catch {
          if (current(gen, meetingId)) {
            fail(gen, regen, 'Summary generation was cancelled, but the saved summary could not be reloaded. Please reopen this meeting.');
          }
          return;
        }
        if (!current(gen, meetingId)) return;
        const visible = hasVisibleSummaryContent(reloaded?.data);
        setReport(visible ? parseSummaryReport(reloaded.data) : null);
        setStatus(visible ? 'completed' : 'idle');
        setError(null);
        finishAnalytics(gen, null, 'cancelled');
        return;
      }
      if (record.status === 'error' || record.status === 'failed') {
        const message = record.error || `Summary ${regen ? 'regeneration' : 'generation'} failed`;
        if (!regen) {
          fail(gen, regen, message);
          return;
        }
        let reloaded: SummaryUpdate;
        try {
          reloaded = await summaryService.getSummary(meetingId);
        } catch {
          if (current(gen, meetingId)) {
            fail(gen, regen, `${message}. The saved summary could not be reloaded. Please reopen this meeting.`);
          }
          return;
        }
        if (!current(gen, meetingId)) return;
        if (hasVisibleSummaryContent(reloaded?.data)) {
          setReport(parseSummaryReport(reloaded.data));
          setStatus('completed');
          setError(null);
          toast.error('Failed to regenerate summary', { description: `${message}. Your previous summary has been restored.` });
          finishAnalytics(gen, null, 'generation_error');
        } else {
          fail(gen, regen, message);
        }
        return;
      }
      if (record.status === 'completed') {
        if (!hasVisibleSummaryContent(record.data)) {
          fail(gen, regen, 'Summary generation completed without visible content. Please retry.', 'empty_result');
          return;
        }
        const data = parseSummaryReport(record.data) as Report;
        const name =
          (typeof data.MeetingName === 'string' && data.MeetingName) ||
          (typeof record.meetingName === 'string' && record.meetingName) ||
          '';
        if (name) page.current.onTitle(name);
        setReport(data);
        setStatus('completed');
        setError(null);
        page.current.onCompleted?.();
        if (data.normalization_fallback === true) {
          toast.warning('Summary generated with fallback', {
            description: 'English normalization failed, so the original sanitized summary was kept.',
            duration: 4000,
          });
          finishAnalytics(gen, 'fallback', 'fallback');
        } else {
          toast.success('Summary generated successfully!', {
            description:
              data.reasoning_stripped === true
                ? 'Your meeting summary is ready. Model reasoning was filtered out of the notes.'
                : 'Your meeting summary is ready',
            duration: 4000,
          });
          finishAnalytics(gen, 'ok');
        }
      }
    },
    [current, fail, finishAnalytics, page, setError, setReport, setStatus],
  );
}
