// Writes an edited meeting report back to the core.
import { invoke } from '@/core/bridge';

export function saveMeetingSummary(meetingId: string, summary: Record<string, unknown>): Promise<unknown> {
  return invoke('api_save_meeting_summary', { meetingId, summary });
}
