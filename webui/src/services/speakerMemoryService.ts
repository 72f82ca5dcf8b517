// Client of the voice-memory commands behind speaker suggestions.
import { invoke } from '@/core/bridge';

export interface SpeakerSuggestion {
  speaker: string;
  person_id: string;
  display_name: string;
  is_me: boolean;
}

export interface KnownPerson {
  id: string;
  display_name: string;
  is_me: boolean;
  voiceprints: number;
}

export type SuggestionVerdict = 'rejected' | 'dismissed';

export function listSpeakerSuggestions(meetingId: string): Promise<SpeakerSuggestion[]> {
  return invoke<SpeakerSuggestion[]>('speaker_list_suggestions', { meetingId });
}

export async function answerSpeakerSuggestion(
  meetingId: string,
  suggestion: SpeakerSuggestion,
  verdict: SuggestionVerdict,
): Promise<void> {
  await invoke('speaker_answer_suggestion', {
    meetingId,
    speaker: suggestion.speaker,
    personId: suggestion.person_id,
    verdict,
  });
}

export function listPeople(): Promise<KnownPerson[]> {
  return invoke<KnownPerson[]>('speaker_list_people');
}

export async function forgetPerson(personId: string): Promise<void> {
  await invoke('speaker_forget_person', { personId });
}

export interface SpeakerIdentificationResult {
  detected_speakers?: number;
  updated_segments?: number;
  [key: string]: unknown;
}

// Runs speaker identification over a saved meeting's audio.
export function identifyRecordingSpeakers(meetingId: string): Promise<SpeakerIdentificationResult> {
  return invoke<SpeakerIdentificationResult>('speaker_identify_recording', { meetingId });
}
