// The downloads a list-followed engine's manager started, kept in local storage so that a reopened
// manager shows them as under way.
import { downloading, isAvailable, isCorrupted } from './modelCards';
import type { EngineModelEntry } from '@/engines';

export const DOWNLOADING_MODELS_KEY = 'downloading-models';

export function readRemembered(): string[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(DOWNLOADING_MODELS_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}

export function writeRemembered(names: Iterable<string>): void {
  try {
    window.localStorage.setItem(DOWNLOADING_MODELS_KEY, JSON.stringify([...names]));
  } catch (e) {
    console.warn('[ModelManager] Failed to store downloading models:', e);
  }
}

export const remember = (name: string) => writeRemembered(new Set([...readRemembered(), name]));
export const forgetRemembered = (name: string) => writeRemembered(readRemembered().filter((n) => n !== name));

// The loaded list with each remembered download shown as running until its next progress event; a
// finished, broken or vanished one is no longer under way and is forgotten. The running ones are
// added to `underWay`.
export function shownAsUnderWay(list: EngineModelEntry[], underWay: Set<string>): EngineModelEntry[] {
  const stored = new Set(readRemembered());
  const shown = list.map((m) => {
    if (!stored.has(m.name)) return m;
    if (isAvailable(m.status) || isCorrupted(m.status) || m.status === 'Missing') {
      stored.delete(m.name);
      return m;
    }
    underWay.add(m.name);
    return { ...m, status: downloading(0) };
  });
  writeRemembered(stored);
  return shown;
}
