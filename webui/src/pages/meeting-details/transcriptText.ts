// Plain-text renderings of a meeting's transcript: "Copy all" and the text a summary run reads.
import type { DisplaySegment } from '@/components/transcript/TranscriptView';
import { defaultSpeakerLabel } from '@/lib/speakers';
import type { MeetingTranscript } from '@/services/meetingDetailsService';

// mm:ss with minutes not wrapped at an hour; a line without a start time keeps its raw timestamp.
export function lineTime(t: MeetingTranscript): string {
  if (typeof t.audio_start_time !== 'number' || !Number.isFinite(t.audio_start_time)) return t.timestamp;
  const whole = Math.max(0, Math.trunc(t.audio_start_time));
  const minutes = Math.floor(whole / 60);
  const seconds = whole % 60;
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

export function copyAllText(meeting: { id: string; title: string; created_at: string }, records: MeetingTranscript[]) {
  const date = new Date(meeting.created_at);
  const dateText = Number.isNaN(date.getTime()) ? meeting.created_at : date.toLocaleDateString();
  const lines = records.map((t) => `[${lineTime(t)}] ${t.text}  `).join('\n');
  return `# Transcript of the Meeting: ${meeting.id} - ${meeting.title}\n\n## Date: ${dateText}\n\n${lines}`;
}

export function wordCount(records: MeetingTranscript[]): number {
  return records.reduce((n, t) => n + t.text.split(/\s+/).filter(Boolean).length, 0);
}

export function summaryTranscriptText(records: MeetingTranscript[], names: Record<string, string>): string {
  return records
    .map((t) => {
      const key = t.source ?? null;
      const name = (key && names[key]) || defaultSpeakerLabel(key) || 'Unknown speaker';
      const speaker = key ? `${name} (${key})` : name;
      return `[${lineTime(t)}] [${speaker}] ${t.text}`;
    })
    .join('\n');
}

export function toDisplaySegment(t: MeetingTranscript): DisplaySegment & { endTime?: number | null } {
  return {
    id: t.id,
    timestamp: typeof t.audio_start_time === 'number' ? t.audio_start_time : Number.NaN,
    endTime: t.audio_end_time,
    text: t.text,
    source: t.source,
    translation: t.translation
      ? { text: t.translation.text, targetLang: t.translation.targetLang ?? '', numberWarning: t.translation.numberWarning }
      : null,
  };
}
