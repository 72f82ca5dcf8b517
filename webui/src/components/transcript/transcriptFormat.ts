// How a transcript line's text, time and confidence are shown.

const FILLERS = ['uh', 'um', 'er', 'ah', 'hmm', 'hm', 'eh', 'oh'];
const FILLER_PATTERNS = FILLERS.map((w) => new RegExp(`\\b${w}\\b[,\\s]*`, 'gi'));

// The text without filler words; a line made only of fillers keeps its words.
export function displayText(raw: string): string {
  let text = raw;
  for (const pattern of FILLER_PATTERNS) text = text.replace(pattern, ' ');
  text = text.replace(/\s+/g, ' ').trim();
  if (text) return text;
  return raw.trim() === '' ? '[Silence]' : raw;
}

export function timeLabel(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '[--:--]';
  const whole = Math.floor(seconds);
  const minutes = String(Math.floor(whole / 60)).padStart(2, '0');
  return `[${minutes}:${String(whole % 60).padStart(2, '0')}]`;
}

export interface ConfidenceInfo {
  percent: number;
  color: 'green' | 'yellow' | 'orange' | 'red';
  word: string;
}

export function confidenceInfo(confidence: number): ConfidenceInfo {
  const percent = Math.round(confidence * 100);
  if (confidence >= 0.8) return { percent, color: 'green', word: 'High confidence' };
  if (confidence >= 0.7) return { percent, color: 'yellow', word: 'Good confidence' };
  if (confidence >= 0.4) return { percent, color: 'orange', word: 'Medium confidence' };
  return { percent, color: 'red', word: 'Low confidence' };
}

export const REVEAL_FIRST_CHARS = 5;
export const REVEAL_TICK_MS = 15;

// Characters added per tick so that a line of any length is revealed in about 53 ticks.
export function revealStep(length: number): number {
  return Math.max(2, Math.ceil((length - REVEAL_FIRST_CHARS) / 53));
}

export function elapsedLabel(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}
