// Speaker keys of transcript lines ("system:S2", "mic", "recording:unknown", ...) and the names shown
// for them. The user's own name lives in local storage.

export const SPEAKER_DISPLAY_NAME_KEY = 'speaker_display_name';
export const SPEAKER_NAMES_CHANGED_EVENT = 'speaker-names-changed';

const NUMBERED = /^(system|mic|recording):S(\d+)$/;
const UNKNOWN_KEYS = new Set(['recording:unknown', 'mic:unknown', 'system:unknown']);

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

function pageLanguage(): string {
  const lang = typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
  return (lang || 'en').toLowerCase();
}

export function getSpeakerDisplayName(): string {
  const stored = storage()?.getItem(SPEAKER_DISPLAY_NAME_KEY)?.trim();
  return stored ? stored : 'Me';
}

export function setSpeakerDisplayName(name: string): void {
  storage()?.setItem(SPEAKER_DISPLAY_NAME_KEY, name.trim());
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(SPEAKER_NAMES_CHANGED_EVENT));
}

export function isNumberedSpeakerKey(key: string): boolean {
  return NUMBERED.test(key);
}

export function defaultSpeakerLabel(key: string | null | undefined): string | null {
  if (!key) return null;
  const numbered = NUMBERED.exec(key);
  if (numbered) {
    const digits = numbered[2] ?? '';
    return pageLanguage().startsWith('fr') ? `Interlocuteur ${digits}` : `Speaker ${digits}`;
  }
  if (key === 'mic') return getSpeakerDisplayName();
  if (key === 'system') return 'Others';
  if (UNKNOWN_KEYS.has(key)) return 'Unknown speaker';
  if (key === 'mixed') return 'Unknown';
  return null;
}

// A failed speaker identification in words a user can act on. Its helper stops when it has no
// usable voice models, which the core may only see as a broken pipe; that raw transport text is
// never shown. `models` tells the models' failure from any other.
// Identification itself runs on this computer: a network failure can only be the models' download,
// which the helper tries again on every run, so each text says what the next run needs.
const RAW_TRANSPORT = /broken pipe|no bytes accepted|write audio to speaker identification/i;
const MODEL_TROUBLE = /model|\.onnx|mlmodelc|download/i;
const NETWORK_TROUBLE = /could not connect|couldn't connect|failed to connect|timed out|resolve host|network/i;
const NOT_ON_SERVER = /\b404\b|not found/i;
// The two model files together, as the helper fetches them.
const MODELS_SIZE = 'about 33 MB';

export function speakerIdentificationFailure(text: string): { models: boolean; title: string; description: string } {
  const raw = RAW_TRANSPORT.test(text);
  const network = NETWORK_TROUBLE.test(text);
  if (raw || network || MODEL_TROUBLE.test(text)) {
    // The core's answer carries the helper's own reason in its last parentheses.
    const detail = (/\((.*)\)\s*$/.exec(text)?.[1] ?? text).replace(/[.\s]+$/, '');
    const unchanged = 'Your transcript was not changed.';
    let description: string;
    if (!raw && NOT_ON_SERVER.test(text)) {
      description = `No speakers were identified because the download server does not have them (${detail}). ${unchanged} Name the speakers yourself for now; Identify speakers in the meeting tries the download again.`;
    } else if (!raw && network) {
      // The transfer library's words and the address stay out of it: only what it means.
      description = `No speakers were identified because they could not be downloaded: Quorvantelix could not reach the model server. ${unchanged} They download by themselves (${MODELS_SIZE}) the next time you use Identify speakers in the meeting with a working connection.`;
    } else {
      const reason = raw ? 'they are missing or could not be loaded' : `they could not be loaded: ${detail}`;
      description = `No speakers were identified because ${reason}. ${unchanged} Identify speakers in the meeting downloads missing models (${MODELS_SIZE}) while you are connected.`;
    }
    return { models: true, title: 'Speaker identification needs its two voice models', description };
  }
  return { models: false, title: 'Speakers were not identified automatically', description: text };
}

// A live speaker identification that stopped during a recording, in one line for the recording dock.
// Its helper stops at once when it has no voice models (the core then sees its download's failure or
// a broken pipe); neither the helper's words nor an address reach the line.
export function liveSpeakerIdentificationNotice(loss: { error?: string; restarted?: boolean }): string {
  const error = loss.error ?? '';
  if (RAW_TRANSPORT.test(error) || NETWORK_TROUBLE.test(error) || MODEL_TROUBLE.test(error))
    return `Speakers are not told apart in this recording: the voice models are missing. Identify speakers in the meeting downloads them (${MODELS_SIZE}) and labels the speakers.`;
  if (loss.restarted) return 'Speaker identification restarted; speakers heard from now on get new numbers.';
  return 'Speaker identification stopped; new lines are labelled Unknown speaker. Identify speakers in the meeting can label them afterwards.';
}
