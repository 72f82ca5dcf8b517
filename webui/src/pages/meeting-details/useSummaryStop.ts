// Stopping a summary run: before the core has named the run, the page only drops it; after, the core
// is asked to cancel it, and a run already finishing is left to give its result.
import { useCallback } from 'react';
import { toast } from 'sonner';
import { useSidebar } from '@/contexts/SidebarContext';
import { meetingDetailsService } from '@/services/meetingDetailsService';
import type { PageStatus } from '@/pages/meeting-details/summaryStatus';

export interface SummaryStopSteps {
  opts: { current: { meeting: { id: string } } };
  processId: { current: string | null };
  generation: { current: number };
  current: (gen: number, meetingId: string) => boolean;
  finishAnalytics: (gen: number, outcome: 'ok' | 'fallback' | null, reason?: string) => void;
  setStatus: (status: PageStatus) => void;
  setError: (error: string | null) => void;
}

const stopToast = () =>
  toast.info('Summary generation stopped', { description: 'You can generate a new summary anytime', duration: 3000 });

export function useSummaryStop({
  opts,
  processId,
  generation,
  current,
  finishAnalytics,
  setStatus,
  setError,
}: SummaryStopSteps) {
  const { stopSummaryPolling } = useSidebar();
  return useCallback(async () => {
    const meetingId = opts.current.meeting.id;
    const pid = processId.current;
    const gen = generation.current;
    if (!pid) {
      generation.current += 1;
      setStatus('idle');
      setError(null);
      finishAnalytics(gen, null, 'cancelled');
      stopToast();
      return;
    }
    try {
      const answer = await meetingDetailsService.cancelSummary(meetingId, pid);
      if (!current(gen, meetingId)) return;
      if (answer?.cancelled === true) {
        generation.current += 1;
        stopSummaryPolling(meetingId, pid);
        processId.current = null;
        setStatus('idle');
        setError(null);
        finishAnalytics(gen, null, 'cancelled');
        stopToast();
      } else if (processId.current === pid) {
        toast.info('Summary is already finishing', { description: 'Waiting for the latest result.' });
      }
    } catch {
      if (!current(gen, meetingId)) return;
      toast.error('Failed to stop summary generation', {
        description: 'Generation is still running; waiting for its latest status.',
      });
    }
  }, [current, finishAnalytics, generation, opts, processId, setError, setStatus, stopSummaryPolling]);
}
