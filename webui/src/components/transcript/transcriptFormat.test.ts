// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { confidenceInfo, displayText, revealStep, timeLabel } from '@/components/transcript/transcriptFormat';
import { clampReviewIndex, knownNameCompletions, suggestionForSpeaker } from '@/lib/speakerSuggestions';
import { filterSegmentsByQuery, shouldLoadMoreForSearch } from '@/lib/transcriptSearch';
import { describeLanguage, languagesForProvider, TRANSCRIPTION_LANGUAGES } from '@/lib/transcriptionLanguages';
import type { KnownPerson } from '@/services/speakerMemoryService';

describe('transcript line formatting', () => {
  it('drops filler words but keeps a line made only of them', () => {
    const cases: [string, string][] = [
      ['um, so uh we start', 'so we start'],
      ['Hmm,   OK   then', 'OK then'],
      ['uh um', 'uh um'],
      ['', '[Silence]'],
      ['   ', '[Silence]'],
      ['ohio is humming', 'ohio is humming'],
    ];
    for (const [raw, shown] of cases) expect(displayText(raw), raw).toBe(shown);
  });

  it('labels times and confidences', () => {
    expect(timeLabel(3725.9)).toBe('[62:05]');
    expect(timeLabel(0)).toBe('[00:00]');
    for (const bad of [undefined, null, NaN, Infinity, -1, '3']) expect(timeLabel(bad)).toBe('[--:--]');
    const words = [0.8, 0.79, 0.7, 0.4, 0.39].map((c) => confidenceInfo(c).word);
    expect(words).toEqual(['High confidence', 'Good confidence', 'Good confidence', 'Medium confidence', 'Low confidence']);
    expect(confidenceInfo(0.857).percent).toBe(86);
    expect([revealStep(200), revealStep(6)]).toEqual([4, 2]);
  });
});

describe('speaker suggestions and search', () => {
  const person = (display_name: string, voiceprints: number): KnownPerson => ({
    id: display_name,
    display_name,
    is_me: false,
    voiceprints,
  });

  it('completes known names: exact match left out, alphabetical, the 4 with most samples', () => {
    const three = [person('Anna', 9), person('Annabel', 1), person('Annette', 5)];
    expect(knownNameCompletions(' ann', three).map((p) => p.display_name)).toEqual(['Anna', 'Annabel', 'Annette']);
    expect(knownNameCompletions('Anna', three).map((p) => p.display_name)).toEqual(['Annabel']);
    const many = [person('Ana', 1), person('Anb', 7), person('Anc', 3), person('And', 9), person('Ane', 5)];
    expect(knownNameCompletions('an', many).map((p) => p.display_name)).toEqual(['Anb', 'Anc', 'And', 'Ane']);
  });

  it('guesses only for unnamed speakers', () => {
    const suggestions = [{ speaker: 'system:S1', person_id: 'p1', display_name: 'Ana', is_me: false }];
    expect(suggestionForSpeaker('system:S1', '', suggestions)?.person_id).toBe('p1');
    expect(suggestionForSpeaker('system:S1', 'Bob', suggestions)).toBeNull();
    expect(suggestionForSpeaker('system:S2', ' ', suggestions)).toBeNull();
    expect([clampReviewIndex(3, 0), clampReviewIndex(7, 3), clampReviewIndex(1, 3)]).toEqual([-1, 2, 1]);
  });

  it('filters by text and speaker and decides when a search pages further', () => {
    const segments = [
      { text: 'Budget review', source: 'system:S1' },
      { text: 'Lunch plans', source: 'mic' },
    ];
    expect(filterSegmentsByQuery(segments, '  ')).toHaveLength(2);
    expect(filterSegmentsByQuery(segments, 'BUDGET')).toEqual([segments[0]]);
    expect(filterSegmentsByQuery(segments, 'mic')).toEqual([segments[1]]);
    expect(shouldLoadMoreForSearch({ query: 'x', hasMore: true, isLoadingMore: false })).toBe(true);
    expect(shouldLoadMoreForSearch({ query: ' ', hasMore: true })).toBe(false);
    expect(shouldLoadMoreForSearch({ query: 'x', hasMore: true, isLoadingMore: true })).toBe(false);
  });

  it('describes transcription languages', () => {
    expect(TRANSCRIPTION_LANGUAGES).toHaveLength(37);
    expect(languagesForProvider('parakeet', TRANSCRIPTION_LANGUAGES).map((l) => l.code)).toEqual(['auto']);
    expect(describeLanguage('de')).toMatchObject({ label: 'German', detail: 'Speech is transcribed in German' });
    expect(describeLanguage('xx').label).toBe('XX');
    expect(describeLanguage('auto-translate').label).toBe('Auto-detect · English output');
  });
});
