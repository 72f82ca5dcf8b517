// Client of the command that turns a finished recording into a saved meeting.
import { invoke } from '@/core/bridge';
import type { TranscriptLine } from '@/services/transcriptService';

export interface SaveTranscriptResult {
  status?: string;
  message?: string;
  meeting_id?: string;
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
};
