import { beforeEach, describe, expect, it } from 'vitest';
import { normalizeSummaryLanguage, SUMMARY_LANGUAGES, summaryLanguageLabel } from '@/lib/summaryLanguages';
import { summaryLanguageService as service } from '@/services/summaryLanguageService';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';

describe('summary languages', () => {
  it.each([
    ['zh_TW', 'zh-tw'],
    ['pt-BR', 'pt'],
    ['EN', 'en'],
    ['xx', null],
    ['', null],
    [null, null],
  ])('normalises %s to %s', (text, code) => expect(normalizeSummaryLanguage(text)).toBe(code));

  it('has thirty entries and labels unknown codes by themselves', () => {
    expect(SUMMARY_LANGUAGES).toHaveLength(30);
    expect(summaryLanguageLabel('xx')).toBe('xx');
    expect(summaryLanguageLabel('zh-tw')).toBe('Traditional Chinese');
  });
});

describe('summary language service', () => {
  let core: FakeCore;
  let storage: 'metadata' | 'local_fallback';
  beforeEach(() => {
    localStorage.clear();
    storage = 'local_fallback';
    core = installFakeCore();
    core
      .on('api_save_meeting_summary_language', (a) => ({ language: a.summaryLanguage, storage }))
      .on('api_get_meeting_summary_language', () => ({ language: null, storage }))
      .on('api_save_meeting_detected_summary_language', () => ({ storage }))
      .on('api_get_meeting_detected_summary_language', () => ({ language: null, storage }));
  });

  it('keeps a folderless meeting’s languages locally until the core keeps them itself', async () => {
    core.on('api_detect_transcript_summary_language', () => ({ language: 'de', reason: 'detected' }));
    expect(await service.saveMeetingSummaryLanguage('m1', 'pt-BR')).toEqual({ language: 'pt', storage: 'local_fallback' });
    expect(await service.getMeetingSummaryLanguage('m1')).toEqual({ language: 'pt', storage: 'local_fallback' });
    expect(await service.detectAndCacheSummaryLanguage('m1', ['Guten Tag'])).toEqual({ language: 'de', reason: 'detected' });
    expect(await service.getMeetingDetectedSummaryLanguage('m1')).toBe('de');
    storage = 'metadata';
    await service.getMeetingSummaryLanguage('m1');
    await service.getMeetingDetectedSummaryLanguage('m1');
    expect(localStorage.length).toBe(0);
  });

  it('applies a pinned default once normalised, and nothing for a code outside the list', async () => {
    service.setDefaultSummaryLanguage('pt-BR');
    expect(await service.applyDefaultSummaryLanguage('m2')).toBe('pt');
    service.setDefaultSummaryLanguage('xx');
    expect(await service.applyDefaultSummaryLanguage('m3')).toBeNull();
    expect(core.callsOf('api_save_meeting_summary_language')).toEqual([{ meetingId: 'm2', summaryLanguage: 'pt' }]);
  });

  it('stores nothing when detection finds no language', async () => {
    core.on('api_detect_transcript_summary_language', () => ({ language: null, reason: 'low_confidence' }));
    expect(await service.detectAndCacheSummaryLanguage('m4', ['…'])).toEqual({ language: null, reason: 'low_confidence' });
    expect(core.callsOf('api_save_meeting_detected_summary_language')).toEqual([]);
  });
});
