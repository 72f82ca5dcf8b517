// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  DEFAULT_TRANSLATION_SETTINGS,
  RecordingSessionGate,
  entriesOf,
  normalizeTranslationSettings,
  type TranslationEntry,
} from '@/lib/translation';

describe('translation settings', () => {
  it.each([
    [{ target_lang: 'zh', spoken_enabled: true, tts_voice: 'af_heart' }, { spoken_enabled: false, tts_voice: '' }],
    [{ target_lang: 'fr', tts_voice: 'am_adam' }, { tts_voice: 'native_fr_thomas' }],
    [{ target_lang: 'fr', tts_voice: 'af_bella' }, { tts_voice: 'ff_siwis' }],
    [{ target_lang: 'en', outbound_target_lang: 'it', tts_voice: 'pm_alex' }, { tts_voice: 'im_nicola' }],
    [{ my_lang: 'ar', inbound_spoken_enabled: true }, { inbound_spoken_enabled: false, inbound_tts_voice: '' }],
  ])('normalises %o to %o', (change, expected) => {
    expect(normalizeTranslationSettings({ ...DEFAULT_TRANSLATION_SETTINGS, ...change })).toMatchObject(expected);
  });

  it('stores a translation covering several updates under the first with continuations', () => {
    const payload = { segment_id: 12, segment_ids: [12, 13, 14], translated: 'Hello' } as TranslationEntry;
    const entries = new Map(entriesOf(payload));
    expect(entries.get(12)).toBe(payload);
    expect(entries.get(13)).toMatchObject({ translated: '', continues: 12 });
    expect(entries.get(14)).toMatchObject({ translated: '', continues: 12 });
  });

  it('lets a start that came during the state query win over the older answer', () => {
    const gate = new RecordingSessionGate();
    const noted = gate.revision;
    gate.start('new');
    gate.restore('old', noted);
    expect(gate.accepts('new')).toBe(true);
    expect(gate.accepts('old')).toBe(false);
    const fresh = new RecordingSessionGate();
    fresh.restore('running', fresh.revision);
    expect(fresh.accepts('running')).toBe(true);
    expect(new RecordingSessionGate().accepts(null)).toBe(false);
  });
});
