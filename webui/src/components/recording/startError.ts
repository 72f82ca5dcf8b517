// Turns the text of a failed start into an explanation the user can act on: what is wrong, which
// settings to open and, where a permission may be missing, which privacy pane to show.

export type StartErrorSettings = 'audio' | 'translation' | 'recognition' | 'general';
export type PrivacyPane = 'Privacy_Microphone' | 'Privacy_ScreenCapture';

export interface RecordingStartError {
  title: string;
  message: string;
  details: string;
  settings: StartErrorSettings;
  privacyPane?: PrivacyPane;
}

interface Rule {
  matches: (text: string) => boolean;
  title: string;
  message: string;
  settings: StartErrorSettings;
  privacyPane?: PrivacyPane;
}

const word = (w: string) => new RegExp(`\\b${w}\\b`);
const anyOf = (text: string, parts: string[]) => parts.some((p) => text.includes(p));

const RULES: Rule[] = [
  {
    matches: (t) => word('translation').test(t) || anyOf(t, ['selected voice', 'speech synthesis']) || word('tts').test(t),
    title: 'Translation Not Ready',
    message: 'Translation setup failed before recording started. Review translation settings, then retry.',
    settings: 'translation',
  },
  {
    matches: (t) =>
      anyOf(t, ['voxtral', 'whisper', 'parakeet', 'transcription_runtime', 'speech recognition', 'transcription model']),
    title: 'Recognition Not Ready',
    message: 'Speech recognition could not start. Check the selected engine and model, then retry.',
    settings: 'recognition',
  },
  {
    matches: (t) =>
      anyOf(t, ['system audio', 'screen recording', 'screen capture', 'screencapture', 'core audio capture', 'output device']),
    title: 'System Audio Not Available',
    message: 'Check the selected computer-audio source and its capture permission, then retry.',
    settings: 'audio',
    privacyPane: 'Privacy_ScreenCapture',
  },
  {
    matches: (t) => ['microphone', 'mic', 'input device', 'input stream', 'input config'].some((w) => word(w).test(t)),
    title: 'Microphone Not Available',
    message: 'Check the selected microphone is connected and Quorvantelix has microphone access, then retry.',
    settings: 'audio',
    privacyPane: 'Privacy_Microphone',
  },
];

export function classifyStartError(details: string): RecordingStartError {
  const text = details.toLowerCase();
  const rule = RULES.find((r) => r.matches(text));
  if (!rule) {
    return {
      title: 'Recording Could Not Start',
      message: 'Recording setup failed. Review the details and settings, then retry.',
      details,
      settings: 'general',
    };
  }
  const { title, message, settings, privacyPane } = rule;
  return privacyPane ? { title, message, details, settings, privacyPane } : { title, message, details, settings };
}
