// Client of the commands behind the meeting details page: metadata, transcript pages, the meeting
// folder, summary runs, templates and the meeting's summary context.
import { invoke, offersBrowserFiles, uploadFile } from '@/core/bridge';

export interface MeetingMetadata {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  folder_path?: string | null;
}

export interface MeetingTranscript {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number | null;
  audio_end_time?: number | null;
  duration?: number | null;
  source?: string | null;
  translation?: { text: string; targetLang?: string | null; numberWarning?: boolean } | null;
}

export interface TranscriptPage {
  transcripts: MeetingTranscript[];
  total_count: number;
  has_more: boolean;
}

export interface TemplateInfo {
  id: string;
  name: string;
  description: string;
}

export interface ProcessTranscriptArgs {
  text: string;
  model: string;
  modelName: string;
  meetingId: string;
  chunkSize: number;
  overlap: number;
  customPrompt: string;
  templateId: string;
  summaryLanguage: string | null;
}

export interface ContextDocument {
  name: string;
  text: string;
}

export const meetingDetailsService = {
  getMetadata: (meetingId: string) => invoke<MeetingMetadata>('api_get_meeting_metadata', { meetingId }),
  getTranscripts: (meetingId: string, limit: number, offset: number) =>
    invoke<TranscriptPage>('api_get_meeting_transcripts', { meetingId, limit, offset }),
  openMeetingFolder: (meetingId: string) => invoke('open_meeting_folder', { meetingId }),
  listTemplates: () => invoke<TemplateInfo[]>('api_list_templates'),
  processTranscript: (args: ProcessTranscriptArgs) =>
    invoke<{ process_id?: string }>('api_process_transcript', { ...args }),
  cancelSummary: (meetingId: string, processId: string) =>
    invoke<{ cancelled?: boolean }>('api_cancel_summary', { meetingId, processId }),
  speakerNames: (meetingId: string) => invoke<unknown>('speaker_list_names', { meetingId }),
  builtinModelReady: (modelName: string) => invoke<boolean>('builtin_ai_is_model_ready', { modelName, refresh: true }),
  getSummaryContext: (meetingId: string) => invoke<string | null>('api_get_meeting_summary_context', { meetingId }),
  saveSummaryContext: (meetingId: string, context: string) =>
    invoke('api_save_meeting_summary_context', { meetingId, context }),
  pickContextDocument: () => invoke<ContextDocument | null>('api_pick_context_document'),
  // In a browser: the document the user chose there, sent to the core and read as a chosen file.
  offersBrowserFiles,
  readUploadedDocument: async (file: File): Promise<ContextDocument | null> => {
    const uploaded = await uploadFile('document', file);
    return invoke<ContextDocument | null>('api_pick_context_document', { uploadId: uploaded.id });
  },
};
