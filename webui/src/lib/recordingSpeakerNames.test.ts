import { beforeEach, describe, expect, it } from 'vitest';
import {
  clearRecordingSpeakerNames,
  loadRecordingSpeakerNames,
  renameRecordingSpeaker,
  NO_ACTIVE_SPEAKER_ERROR,
  SPEAKER_NAMES_LIMITS_ERROR,
  SPEAKER_NAMES_UNREADABLE_ERROR,
} from '@/lib/recordingSpeakerNames';

const KEY = 'recording_speaker_names_v1:meeting-s1';

describe('recording speaker names', () => {
  beforeEach(() => localStorage.clear());

  it('refuses stored values that are not a valid names map, and leaves them stored', () => {
    const many = Object.fromEntries(Array.from({ length: 257 }, (_, i) => [`system:S${i}`, 'x']));
    const cases: [string, string | RegExp][] = [
      ['null', SPEAKER_NAMES_UNREADABLE_ERROR],
      ['[]', SPEAKER_NAMES_UNREADABLE_ERROR],
      ['"text"', SPEAKER_NAMES_UNREADABLE_ERROR],
      [JSON.stringify(many), SPEAKER_NAMES_LIMITS_ERROR],
      [JSON.stringify({ speaker_1: 'Ana' }), SPEAKER_NAMES_LIMITS_ERROR],
      [JSON.stringify({ 'mic:S1': 'é'.repeat(257) }), SPEAKER_NAMES_LIMITS_ERROR],
      ['{not json', /JSON/],
    ];
    for (const [stored, error] of cases) {
      localStorage.setItem(KEY, stored);
      expect(() => loadRecordingSpeakerNames('meeting-s1'), stored.slice(0, 20)).toThrow(error);
      expect(localStorage.getItem(KEY)).toBe(stored);
    }
    // 256 code points are allowed even when they take more UTF-16 units.
    localStorage.setItem(KEY, JSON.stringify({ 'mic:S1': '😀'.repeat(256) }));
    expect(loadRecordingSpeakerNames('meeting-s1')['mic:S1']).toHaveLength(512);
  });

  it('sets trimmed names, removes blank ones and refuses keys that are not recording speakers', () => {
    expect(loadRecordingSpeakerNames(null)).toEqual({});
    expect(renameRecordingSpeaker('meeting-s1', 'system:S2', ' Ana ')).toEqual({ 'system:S2': 'Ana' });
    expect(renameRecordingSpeaker('meeting-s1', 'system:S2', '   ')).toEqual({});
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({});
    for (const key of ['mic', 'system:unknown', 'speaker_1']) {
      expect(() => renameRecordingSpeaker('meeting-s1', key, 'Bo')).toThrow(NO_ACTIVE_SPEAKER_ERROR);
    }
    expect(() => renameRecordingSpeaker(null, 'mic:S1', 'Bo')).toThrow(NO_ACTIVE_SPEAKER_ERROR);
    clearRecordingSpeakerNames('meeting-s1');
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});
