// Client of the core's summary commands.
import { invoke } from '@/core/bridge';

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
};
