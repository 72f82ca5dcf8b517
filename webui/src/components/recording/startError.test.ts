// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { classifyStartError } from './startError';

const BUSY =
  'Local AI engine is busy. Wait for the current model download, transcription or summary job, or cancel it, then retry.';

describe('start error classification', () => {
  it.each([
    ['Selected microphone is unavailable', 'Microphone Not Available', 'audio', 'Privacy_Microphone'],
    ['Selected system audio is unavailable', 'System Audio Not Available', 'audio', 'Privacy_ScreenCapture'],
    ['Failed to start recording: no Screen Recording permission', 'System Audio Not Available', 'audio', 'Privacy_ScreenCapture'],
    ['Could not build INPUT STREAM for device', 'Microphone Not Available', 'audio', 'Privacy_Microphone'],
    ['TTS server did not answer', 'Translation Not Ready', 'translation', undefined],
    ['Selected voice is missing', 'Translation Not Ready', 'translation', undefined],
    // The translation rule wins over the recognition words that follow it.
    ['Translation model for whisper failed', 'Translation Not Ready', 'translation', undefined],
    ['Parakeet model failed to load', 'Recognition Not Ready', 'recognition', undefined],
    ['TRANSCRIPTION_RUNTIME unavailable', 'Recognition Not Ready', 'recognition', undefined],
    [BUSY, 'Recording Could Not Start', 'general', undefined],
    // Word rules do not fire inside other words.
    ['Dynamic mixer failed', 'Recording Could Not Start', 'general', undefined],
    ['attempts exhausted', 'Recording Could Not Start', 'general', undefined],
  ])('%s → %s', (text, title, settings, pane) => {
    const error = classifyStartError(text);
    expect(error.title).toBe(title);
    expect(error.settings).toBe(settings);
    expect(error.privacyPane).toBe(pane);
    expect(error.details).toBe(text);
  });

  it('carries the texts the panel shows', () => {
    expect(classifyStartError('Selected microphone is unavailable').message).toBe(
      'Check the selected microphone is connected and Quorvantelix has microphone access, then retry.',
    );
    expect(classifyStartError(BUSY).message).toBe('Recording setup failed. Review the details and settings, then retry.');
  });
});
