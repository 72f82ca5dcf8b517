import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  defaultSpeakerLabel,
  getSpeakerDisplayName,
  isNumberedSpeakerKey,
  setSpeakerDisplayName,
  speakerIdentificationFailure,
} from '@/lib/speakers';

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

describe('a failed speaker identification', () => {
  const failed = 'Speaker identification failed. Your transcript was not changed.';
  it.each([
    [`Failed to write audio to speaker identification: Broken pipe`, true, 'they are missing or could not be loaded'],
    [`${failed} (Could not connect to the server. (Failed to connect to 127.0.0.1 port 9))`, true, 'could not be downloaded: Quorvantelix could not reach the model server. Your'],
    [`${failed} (Model wespeaker_v2.onnx has another form)`, true, 'could not be loaded: Model wespeaker_v2.onnx has another form'],
    [
      `${failed} (Failed to download onnx/model.onnx: The operation couldn't be completed. (HTTP error 404.))`,
      true,
      'the download server does not have them (Failed to download onnx/model.onnx: The operation couldn\'t be completed. (HTTP error 404.)). Your transcript was not changed. Name the speakers yourself for now',
    ],
    [`${failed} (The meeting has no saved audio)`, false, 'The meeting has no saved audio'],
  ])('%s', (text, models, said) => {
    const failure = speakerIdentificationFailure(text);
    expect(failure.models).toBe(models);
    expect(failure.description).toContain(said);
    expect(failure.description).not.toMatch(/broken pipe|once the models are in place|port \d|Could not connect/i);
    if (models) expect(failure.description).toMatch(/Identify speakers in the meeting/);
  });
});
