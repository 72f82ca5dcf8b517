// A final live line as the core sends it on "transcript-update": line N of session "s1", one second
// long from second N, from the other side. A test overrides what it is about.
import type { TranscriptUpdate } from '@/services/transcriptService';

export const transcriptUpdate = (sequence_id: number, over: Partial<TranscriptUpdate> = {}): TranscriptUpdate => ({
  recording_session_id: 's1',
  text: `line ${sequence_id}`,
  timestamp: '10:00:00',
  source: 'system:S1',
  sequence_id,
  chunk_start_time: sequence_id,
  is_partial: false,
  confidence: 0.9,
  audio_start_time: sequence_id,
  audio_end_time: sequence_id + 1,
  duration: 1,
  ...over,
});
