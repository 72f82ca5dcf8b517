import { inboundTargetLang, outboundTargetLang, type TranslationEntry, type TranslationSettings } from '@/lib/translation';
import type { HomeTranscriptLine } from './integration';

export interface DisplaySegment {
  id: string;
  timestamp: number;
  endTime?: number;
  text: string;
  confidence?: number;
  source?: string;
  translation?: { text: string; targetLang: string; numberWarning: boolean };
}

// The store's lines as the transcript view draws them, each with its live translation when one
// arrived for its segment.
export function toDisplaySegments(
  lines: HomeTranscriptLine[],
  translations: Map<number, TranslationEntry>,
  settings: TranslationSettings,
): DisplaySegment[] {
  return lines.map((line) => {
    const segment: DisplaySegment = {
      id: line.id,
      timestamp: line.audio_start_time ?? 0,
      endTime: line.audio_end_time,
      text: line.text,
      confidence: line.confidence,
      source: line.source,
    };
    const entry = typeof line.sequence_id === 'number' ? translations.get(line.sequence_id) : undefined;
    if (entry && entry.continues === undefined) {
      const fallback = line.source?.startsWith('system') ? inboundTargetLang(settings) : outboundTargetLang(settings);
      segment.translation = {
        text: entry.translated,
        targetLang: entry.target_lang || fallback,
        numberWarning: !!entry.number_warning,
      };
    }
    return segment;
  });
}
