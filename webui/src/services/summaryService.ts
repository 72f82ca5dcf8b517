// Client of the core's summary commands.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const SUMMARY_PROGRESS_EVENT = 'summary-progress';

// The stage a running summary job has reached, told before each of its model calls.
export interface SummaryProgress {
  meeting_id: string;
  process_id: string;
  stage: string;
}

// The state of a meeting's summary as the core reports it to the poll.
export interface SummaryUpdate {
  status: string;
  meetingName: string | null;
  meeting_id: string;
  start: string | null;
  end: string | null;
  data: unknown;
  error?: string;
  [key: string]: unknown;
}

export const summaryService = {
  getSummary: (meetingId: string) => invoke<SummaryUpdate>('api_get_summary', { meetingId }),
  onProgress: (h: (p: SummaryProgress) => void): Promise<UnlistenFn> =>
    listen<SummaryProgress>(SUMMARY_PROGRESS_EVENT, (e) => h(e.payload)),
};
