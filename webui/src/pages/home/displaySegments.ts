import { inboundTargetLang, outboundTargetLang, type TranslationEntry, type TranslationSettings } from '@/lib/translation';
import type { DisplaySegment } from '@/components/transcript/TranscriptView';
import type { TranscriptLine } from '@/services/transcriptService';

export interface HomeDisplaySegment extends DisplaySegment {
  endTime?: number;
}

// The store's lines as the transcript view draws them, each with its live translation when one
// arrived for its segment.
export function toDisplaySegments(
  lines: TranscriptLine[],
  translations: Map<number, TranslationEntry>,
  settings: TranslationSettings,
): HomeDisplaySegment[] {
  return lines.map((line) => {
    const segment: HomeDisplaySegment = {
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
