// The capture switches the recording service reads when it starts a recording. Each setter tells
// open views through a plain window event so they re-read the value.

export type CaptureMode = 'meeting' | 'listen';
export type ListenAudioSource = 'microphone' | 'system' | 'both';

export const CAPTURE_MODE_KEY = 'qv-capture-mode';
export const LISTEN_AUDIO_SOURCE_KEY = 'qv-listen-audio-source';
export const CAPTURE_MODE_CHANGED = 'capture-mode-changed';
export const LISTEN_AUDIO_SOURCE_CHANGED = 'listen-audio-source-changed';

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    console.warn(`[captureSettings] Failed to store ${key}:`, error);
  }
}

export function getCaptureMode(): CaptureMode {
  return read(CAPTURE_MODE_KEY) === 'listen' ? 'listen' : 'meeting';
}

export function setCaptureMode(mode: CaptureMode): void {
  write(CAPTURE_MODE_KEY, mode);
  window.dispatchEvent(new Event(CAPTURE_MODE_CHANGED));
}

export function isListenMode(): boolean {
  return getCaptureMode() === 'listen';
}

export function getListenAudioSource(): ListenAudioSource {
  const stored = read(LISTEN_AUDIO_SOURCE_KEY);
  return stored === 'system' || stored === 'both' ? stored : 'microphone';
}

export function setListenAudioSource(source: ListenAudioSource): void {
  write(LISTEN_AUDIO_SOURCE_KEY, source);
  window.dispatchEvent(new Event(LISTEN_AUDIO_SOURCE_CHANGED));
}
