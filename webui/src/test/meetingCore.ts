// A fake core for the meeting details page: saved meetings with their lines, summary records, the
// summary context, languages and the model configuration (each can be changed per test).
import { installFakeCore, type FakeCore } from '@/test/fakeCore';

export interface FakeLine {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  source?: string;
}

export interface FakeMeeting {
  id: string;
  title: string;
  created_at: string;
  lines: FakeLine[];
  summary: Record<string, unknown>;
  context: string;
}

export interface MeetingCore extends FakeCore {
  meetings: Map<string, FakeMeeting>;
  modelConfig: Record<string, unknown> | null;
  addMeeting(id: string, lineCount: number, extra?: Partial<FakeMeeting>): FakeMeeting;
}

export function makeLines(count: number, prefix = 'Line'): FakeLine[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `t${i + 1}`,
    text: `${prefix} ${i + 1}`,
    timestamp: `2026-01-01T10:${String(i % 60).padStart(2, '0')}:00Z`,
    audio_start_time: i * 2,
    source: 'system:S1',
  }));
}

export function installMeetingCore(): MeetingCore {
  const core = installFakeCore() as MeetingCore;
  core.meetings = new Map();
  core.modelConfig = { provider: 'openai', model: 'gpt-4o-mini', whisperModel: 'large-v3' };
  const meeting = (args: Record<string, unknown>) => {
    const m = core.meetings.get(args.meetingId as string);
    if (!m) throw 'Meeting not found';
    return m;
  };
  core.addMeeting = (id, lineCount, extra = {}) => {
    const m: FakeMeeting = {
      id,
      title: `Meeting ${id}`,
      created_at: '2026-03-05T09:30:00Z',
      lines: makeLines(lineCount),
      summary: { status: 'idle', meetingName: null, meeting_id: id, start: null, end: null, data: null, error: null },
      context: '',
      ...extra,
    };
    core.meetings.set(id, m);
    return m;
  };
  core
    .on('api_get_meetings', () => [...core.meetings.values()].map((m) => ({ id: m.id, title: m.title })))
    .on('api_get_meeting_metadata', (a) => {
      const m = meeting(a);
      return { id: m.id, title: m.title, created_at: m.created_at, updated_at: m.created_at, folder_path: null };
    })
    .on('api_get_meeting_transcripts', (a) => {
      const m = meeting(a);
      const offset = a.offset as number;
      const limit = a.limit as number;
      return {
        // Copies, as the real bridge hands the page new objects with every answer.
        transcripts: m.lines.slice(offset, offset + limit).map((l) => ({ ...l })),
        total_count: m.lines.length,
        has_more: offset + limit < m.lines.length,
      };
    })
    .on('api_get_summary', (a) => meeting(a).summary)
    .on('api_get_model_config', () => core.modelConfig)
    .on('api_save_model_config', (a) => {
      core.modelConfig = a;
      return null;
    })
    .on('api_get_api_key', () => null)
    .on('get_ollama_models', () => [])
    .on('api_list_templates', () => [
      { id: 'standard_meeting', name: 'Standard meeting', description: 'Key points and actions' },
      { id: 'one_on_one', name: 'One on one', description: 'Personal check-in' },
    ])
    .on('api_get_meeting_summary_context', (a) => meeting(a).context)
    .on('api_save_meeting_summary_context', (a) => {
      meeting(a).context = a.context as string;
      return null;
    })
    .on('api_get_meeting_summary_language', () => ({ language: null, storage: 'metadata' }))
    .on('api_save_meeting_summary_language', (a) => ({ language: a.summaryLanguage, storage: 'metadata' }))
    .on('api_get_meeting_detected_summary_language', () => ({ language: null, storage: 'metadata' }))
    .on('api_detect_transcript_summary_language', () => ({ language: 'en', reason: 'detected' }))
    .on('api_save_meeting_detected_summary_language', () => ({ storage: 'metadata' }))
    .on('speaker_list_names', () => [])
    .on('api_process_transcript', () => ({ process_id: '2026-03-05T10:00:00.000000000Z' }))
    .on('api_cancel_summary', () => ({ cancelled: true }))
    // An unconnected CRM connector with an empty queue, and no Deep reading.
    .on('crm_connector_status', () => ({ connected: false, sourceId: 'source-1', connection: null }))
    .on('crm_connector_list_queue', () => [])
    .on('deep_plus_ready', () => false)
    .on('get_deep_transcript', () => ({ run: null, lines: [], running: false }));
  return core;
}

// A window wide enough for the side-by-side panes: "(min-width: 768px)" matches, nothing else does.
export function wideWindow(): void {
  window.matchMedia = ((query: string) => ({
    matches: query.includes('min-width'),
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}
