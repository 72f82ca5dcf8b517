// Client of the core's saved-meeting commands: the library list, search, titles, deletion, and the
// command that turns a finished recording into a saved meeting.
import { invoke } from '@/core/bridge';
import type { TranscriptLine } from '@/services/transcriptService';

export interface SaveTranscriptResult {
  status?: string;
  message?: string;
  meeting_id?: string;
}

export interface MeetingListEntry {
  id: string;
  title: string;
  created_at?: string;
}

export interface TranscriptSearchResult {
  id: string;
  title: string;
  matchContext: string;
  timestamp: string;
}

export const meetingService = {
  saveMeeting(
    meetingTitle: string,
    transcripts: TranscriptLine[],
    folderPath: string | null,
    speakerNames: Record<string, string> = {},
  ): Promise<SaveTranscriptResult> {
    return invoke<SaveTranscriptResult>('api_save_transcript', {
      meetingTitle,
      transcripts,
      folderPath,
      speakerNames,
    });
  },

  getMeetings: () => invoke<MeetingListEntry[]>('api_get_meetings'),
  getMeetingMetadata: (meetingId: string) => invoke<{ id?: unknown } | null>('api_get_meeting_metadata', { meetingId }),
  searchTranscripts: (query: string, signal?: AbortSignal) =>
    invoke<TranscriptSearchResult[]>('api_search_transcripts', { query }, { signal }),
  saveMeetingTitle: (meetingId: string, title: string) => invoke('api_save_meeting_title', { meetingId, title }),
  deleteMeeting: (meetingId: string) => invoke('api_delete_meeting', { meetingId }),
};
