// Voice suggestions and known people for the speaker labels of one saved meeting. Optional: a page
// without it (the home page) shows plain labels.
import { createContext, useContext } from 'react';
import type { KnownPerson, SpeakerSuggestion, SuggestionVerdict } from '@/services/speakerMemoryService';

export interface SpeakerMemoryContextValue {
  suggestions: SpeakerSuggestion[];
  people: KnownPerson[];
  accept: (suggestion: SpeakerSuggestion) => Promise<unknown>;
  answer: (suggestion: SpeakerSuggestion, verdict: SuggestionVerdict) => Promise<unknown>;
  forget: (person: KnownPerson) => Promise<unknown>;
}

export const SpeakerMemoryContext = createContext<SpeakerMemoryContextValue | null>(null);

export function useSpeakerMemory(): SpeakerMemoryContextValue | null {
  return useContext(SpeakerMemoryContext);
}
