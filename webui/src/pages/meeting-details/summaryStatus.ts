// What the summary panel shows for a summary record of the core.
import { hasVisibleSummaryContent } from '@/lib/summaryContent';
import type { SummaryUpdate } from '@/services/summaryService';

export type PageStatus = 'idle' | 'processing' | 'summarizing' | 'regenerating' | 'completed' | 'error';

export function pageStatusOf(record: Pick<SummaryUpdate, 'status' | 'data'> | null): PageStatus {
  if (!record) return 'idle';
  if (record.status === 'pending' || record.status === 'processing') return 'processing';
  if (record.status === 'error' || record.status === 'failed') return 'error';
  if (hasVisibleSummaryContent(record.data)) return 'completed';
  if (record.status === 'completed') return 'error';
  return 'idle';
}

const MESSAGES: Record<PageStatus, string> = {
  processing: 'Processing transcript...',
  summarizing: 'Generating summary...',
  regenerating: 'Regenerating summary...',
  completed: 'Summary completed',
  error: 'Error generating summary',
  idle: '',
};

export const statusMessage = (status: PageStatus) => MESSAGES[status];
export const isRunning = (status: PageStatus) =>
  status === 'processing' || status === 'summarizing' || status === 'regenerating';
