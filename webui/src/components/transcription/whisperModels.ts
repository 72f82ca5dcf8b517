// How the Whisper model cards name and describe the catalogue's models.

export const WHISPER_DISPLAY_NAMES: Readonly<Record<string, string>> = {
  small: 'Small',
  'medium-q5_0': 'Medium',
  'large-v3-q5_0': 'Large V3 Compressed',
  'large-v3-turbo': 'Large V3 Turbo',
  'large-v3': 'Large V3 (best quality)',
};

// The five shown first, in this order; every other model goes under "Advanced Models".
export const PRIMARY_WHISPER_MODELS = ['small', 'medium-q5_0', 'large-v3-q5_0', 'large-v3-turbo', 'large-v3'] as const;
export const RECOMMENDED_WHISPER_MODEL = 'large-v3-turbo';

export function whisperDisplayName(name: string): string {
  return Object.hasOwn(WHISPER_DISPLAY_NAMES, name) ? WHISPER_DISPLAY_NAMES[name]! : `Whisper ${name}`;
}

const ACCURACY_ICONS: Readonly<Record<string, string>> = { High: '🔥', Good: '⚡', Decent: '🚀' };

// The icon of an accuracy grade; "Highest" and unknown grades get the chart.
export function accuracyIcon(accuracy: string | undefined): string {
  return accuracy !== undefined && Object.hasOwn(ACCURACY_ICONS, accuracy) ? ACCURACY_ICONS[accuracy]! : '📊';
}

const SPEED_PHRASES: Readonly<Record<string, string>> = {
  'Very Fast': 'Real time',
  Fast: 'Fast processing',
  Medium: 'Moderate speed',
  Slow: 'Slower processing',
};

const QUANTISATION = /-q[45]_[01]$/;

export function quantisationOf(name: string): string | null {
  return QUANTISATION.exec(name)?.[0] ?? null;
}

// The badge a quantised model carries, by its suffix.
export function quantisationBadge(name: string): { label: string; tone: 'green' | 'orange' } | null {
  if (!name.includes('-q')) return null;
  if (name.endsWith('-q5_1')) return { label: 'Balanced+', tone: 'green' };
  if (name.endsWith('-q5_0')) return { label: 'Balanced', tone: 'green' };
  if (name.endsWith('-q4_0')) return { label: 'Fast', tone: 'orange' };
  return null;
}

function qualityPhrase(name: string, accuracy: string): string {
  const base = name.replace(QUANTISATION, '');
  const phrases: Record<string, string> = {
    'large-v3': 'Most accurate',
    'large-v3-turbo': 'Best accuracy with speed',
    medium: accuracy === 'High' ? 'Professional quality' : 'Balanced quality',
    small: 'Good accuracy',
    base: 'Balanced quality',
    tiny: 'Fastest option',
  };
  let phrase = Object.hasOwn(phrases, base) ? phrases[base]! : '';
  const q = quantisationOf(name);
  if (q === '-q5_0') phrase += ', optimized';
  if (q === '-q4_0') phrase += ', ultra fast';
  return phrase;
}

export function whisperTagline(name: string, speed: string, accuracy: string): string {
  const speedPhrase = Object.hasOwn(SPEED_PHRASES, speed) ? SPEED_PHRASES[speed]! : '';
  return `${speedPhrase} • ${qualityPhrase(name, accuracy)}`;
}
