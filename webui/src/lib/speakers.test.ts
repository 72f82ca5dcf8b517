import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultSpeakerLabel, getSpeakerDisplayName, isNumberedSpeakerKey, setSpeakerDisplayName } from '@/lib/speakers';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('speaker labels', () => {
  it.each([
    ['system:S12', 'Speaker 12'],
    ['mic:S3', 'Speaker 3'],
    ['recording:S1', 'Speaker 1'],
    ['system', 'Others'],
    ['mic', 'Me'],
    ['recording:unknown', 'Unknown speaker'],
    ['mic:unknown', 'Unknown speaker'],
    ['system:unknown', 'Unknown speaker'],
    ['mixed', 'Unknown'],
    ['system:S', null],
    ['speaker:S1', null],
    ['system:S1x', null],
    ['', null],
  ])('%s reads %s', (key, label) => {
    expect(defaultSpeakerLabel(key)).toBe(label);
  });

  it('uses the French form for a French page language', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('fr-CA');
    expect(defaultSpeakerLabel('system:S12')).toBe('Interlocuteur 12');
  });

  it('recognises numbered keys exactly', () => {
    expect(isNumberedSpeakerKey('mic:S3')).toBe(true);
    expect(isNumberedSpeakerKey('mic:S3 ')).toBe(false);
    expect(isNumberedSpeakerKey('speaker:S1')).toBe(false);
  });

  it('stores the own name trimmed, reads blanks as Me and announces the change', () => {
    const changed = vi.fn();
    window.addEventListener('speaker-names-changed', changed);
    setSpeakerDisplayName('  Ada  ');
    expect(localStorage.getItem('speaker_display_name')).toBe('Ada');
    expect(getSpeakerDisplayName()).toBe('Ada');
    expect(defaultSpeakerLabel('mic')).toBe('Ada');
    localStorage.setItem('speaker_display_name', '   ');
    expect(getSpeakerDisplayName()).toBe('Me');
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener('speaker-names-changed', changed);
  });
});
