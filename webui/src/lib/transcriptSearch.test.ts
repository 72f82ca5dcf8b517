// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { matchParts } from '@/lib/transcriptSearch';

const marked = (text: string, query: string) =>
  matchParts(text, query)
    .map((p) => (p.match ? `[${p.text}]` : p.text))
    .join('');

describe('search match parts', () => {
  it.each([
    ['Budget for Q3, the budget', ' BUDGET ', '[Budget] for Q3, the [budget]'],
    ['aaaa', 'aa', '[aa][aa]'],
    ['no hit here', 'zz', 'no hit here'],
    ['anything', '   ', 'anything'],
    // Lower-casing İ gives two code units; the mark still covers the original letters.
    ['İstanbul İzmir', 'İSTAN', '[İstan]bul İzmir'],
    ['İstanbul', 'stan', 'İ[stan]bul'],
    ['Café 😀 crème', 'crème', 'Café 😀 [crème]'],
  ])('%s searched for %j reads %s', (text, query, expected) => {
    expect(marked(text, query)).toBe(expected);
  });
});
