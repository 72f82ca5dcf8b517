// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { engineLabel } from '@/components/recording/RecognitionChooser';
import { TRANSCRIPTION_ENGINES, transcriptionEngine } from '@/engines';
import { languagesForProvider } from '@/lib/transcriptionLanguages';
import { installFakeCore, type FakeCore } from '@/test/fakeCore';
import { transcriptionModelService } from '@/services/transcriptionModelService';

describe('the recognition engines list', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore();
  });

  it('names each engine once, by its configured and by its batch provider name', () => {
    const ids = TRANSCRIPTION_ENGINES.map((e) => e.id);
    const batch = TRANSCRIPTION_ENGINES.map((e) => e.batch.provider);
    expect(new Set(ids).size).toBe(ids.length);
    expect(new Set(batch).size).toBe(batch.length);
    expect(ids.slice(0, 2)).toEqual(['localWhisper', 'parakeet']);
    expect(transcriptionEngine('localWhisper')?.batch.provider).toBe('whisper');
    expect(new Set(TRANSCRIPTION_ENGINES.flatMap((e) => Object.values(e.commands))).size).toBe(3 * ids.length);
    expect(transcriptionEngine('parakeet')?.name).toBe('Parakeet');
    expect(transcriptionEngine('whisper')).toBeUndefined();
  });

  it.each([
    ['localWhisper', 'whisper_init', 'whisper_has_available_models', 'whisper_get_available_models'],
    ['parakeet', 'parakeet_init', 'parakeet_has_available_models', 'parakeet_get_available_models'],
  ])('%s: the model service sends its own init, availability and list commands', async (id, init, has, list) => {
    core.on(init, () => null);
    core.on(has, () => true);
    core.on(list, () => [{ status: 'Available' }]);
    expect(transcriptionModelService.hasModelCommands(id)).toBe(true);
    await transcriptionModelService.init(id);
    expect(await transcriptionModelService.hasAvailableModels(id)).toBe(true);
    expect(await transcriptionModelService.getAvailableModels(id)).toEqual([{ status: 'Available' }]);
    expect(core.calls.map((c) => c.cmd)).toEqual([init, has, list]);
  });

  it.each(['openai', 'whisper', '', 'constructor', 'toString'])(
    'a provider without model commands (%j) is refused before any command is sent',
    (provider) => {
      expect(transcriptionModelService.hasModelCommands(provider)).toBe(false);
      expect(() => transcriptionModelService.init(provider)).toThrow('Unsupported transcription provider: ' + provider);
      expect(core.calls).toEqual([]);
    },
  );

  it.each([
    ['localWhisper', 'Whisper · small'],
    ['whisper', 'Whisper · small'],
    ['parakeet', 'Parakeet · small'],
    ['voxtral', 'Voxtral Realtime · small'],
    ['deepgram', 'deepgram · small'],
  ])('the recording header names %s as %j', (provider, label) => {
    expect(engineLabel(provider, 'small')).toBe(label);
  });

  it('offers a language choice only for an engine that takes one; other providers keep the whole list', () => {
    const languages = [{ code: 'auto' }, { code: 'en' }, { code: 'fr' }];
    expect(languagesForProvider('parakeet', languages)).toEqual([{ code: 'auto' }]);
    expect(languagesForProvider('localWhisper', languages)).toEqual(languages);
    expect(languagesForProvider('deepgram', languages)).toEqual(languages);
  });
});
