// Choosing what the speaker label offers: a voice guess for an unnamed speaker and completions from
// the names of people the user named before.
import type { KnownPerson, SpeakerSuggestion } from '@/services/speakerMemoryService';

export const NAME_COMPLETION_LIMIT = 4;

// A guess only for a speaker the user has not named.
export function suggestionForSpeaker(
  key: string | null | undefined,
  displayName: string | null | undefined,
  suggestions: readonly SpeakerSuggestion[],
): SpeakerSuggestion | null {
  if (!key || (displayName ?? '').trim() !== '') return null;
  return suggestions.find((s) => s.speaker === key) ?? null;
}

// The people whose name continues the typed text: those with the most voice samples, shown in
// alphabetical order.
export function knownNameCompletions(
  typed: string,
  people: readonly KnownPerson[],
  limit = NAME_COMPLETION_LIMIT,
): KnownPerson[] {
  const prefix = typed.trim().toLowerCase();
  const byName = (a: KnownPerson, b: KnownPerson) => a.display_name.localeCompare(b.display_name);
  return people
    .filter((p) => {
      const name = p.display_name.toLowerCase();
      return name.startsWith(prefix) && name !== prefix;
    })
    .sort((a, b) => b.voiceprints - a.voiceprints || byName(a, b))
    .slice(0, limit)
    .sort(byName);
}

export function clampReviewIndex(index: number, count: number): number {
  if (count <= 0) return -1;
  return Math.min(index, count - 1);
}
