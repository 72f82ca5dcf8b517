// The user's quick-switch summary languages (newest first, at most five) and the pinned default,
// kept in local storage so every window of the app shares them.
import { useCallback, useEffect, useState } from 'react';
import { normalizeSummaryLanguage } from '@/lib/summaryLanguages';
import { SUMMARY_LANGUAGE_DEFAULT_KEY, SUMMARY_LANGUAGE_RECENTS_KEY } from '@/services/summaryLanguageService';

export const MAX_SUMMARY_LANGUAGE_RECENTS = 5;

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // a full or refused store only loses the shortcut list
  }
}

export function readSummaryLanguageRecents(): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(read(SUMMARY_LANGUAGE_RECENTS_KEY) ?? '');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const codes: string[] = [];
  for (const entry of parsed) {
    if (typeof entry !== 'string') continue;
    const code = normalizeSummaryLanguage(entry);
    if (!code || codes.includes(code)) continue;
    codes.push(code);
    if (codes.length === MAX_SUMMARY_LANGUAGE_RECENTS) break;
  }
  return codes;
}

export function readPinnedSummaryLanguage(): string | null {
  return normalizeSummaryLanguage(read(SUMMARY_LANGUAGE_DEFAULT_KEY));
}

// Hook instances in this window hear each other's writes here; other windows through `storage`.
const localListeners = new Set<() => void>();
const notifyLocal = () => {
  for (const l of localListeners) l();
};

export interface SummaryLanguageRecents {
  recents: string[];
  pinned: string | null;
  addRecent: (code: string) => void;
  removeRecent: (code: string) => void;
  setPinned: (code: string | null) => void;
}

export function useSummaryLanguageRecents(): SummaryLanguageRecents {
  const [recents, setRecents] = useState<string[]>(readSummaryLanguageRecents);
  const [pinned, setPinnedState] = useState<string | null>(readPinnedSummaryLanguage);

  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === SUMMARY_LANGUAGE_RECENTS_KEY) setRecents(readSummaryLanguageRecents());
      else if (e.key === SUMMARY_LANGUAGE_DEFAULT_KEY) setPinnedState(readPinnedSummaryLanguage());
      else if (e.key === null) {
        setRecents(readSummaryLanguageRecents());
        setPinnedState(readPinnedSummaryLanguage());
      }
    };
    const onLocal = () => {
      setRecents(readSummaryLanguageRecents());
      setPinnedState(readPinnedSummaryLanguage());
    };
    window.addEventListener('storage', onStorage);
    localListeners.add(onLocal);
    return () => {
      window.removeEventListener('storage', onStorage);
      localListeners.delete(onLocal);
    };
  }, []);

  const addRecent = useCallback((code: string) => {
    const normalized = normalizeSummaryLanguage(code);
    if (!normalized) return;
    const next = [normalized, ...readSummaryLanguageRecents().filter((c) => c !== normalized)].slice(
      0,
      MAX_SUMMARY_LANGUAGE_RECENTS,
    );
    write(SUMMARY_LANGUAGE_RECENTS_KEY, JSON.stringify(next));
    notifyLocal();
  }, []);

  const removeRecent = useCallback((code: string) => {
    const target = normalizeSummaryLanguage(code) ?? code;
    write(SUMMARY_LANGUAGE_RECENTS_KEY, JSON.stringify(readSummaryLanguageRecents().filter((c) => c !== target)));
    if (readPinnedSummaryLanguage() === target) write(SUMMARY_LANGUAGE_DEFAULT_KEY, null);
    notifyLocal();
  }, []);

  const setPinned = useCallback((code: string | null) => {
    write(SUMMARY_LANGUAGE_DEFAULT_KEY, normalizeSummaryLanguage(code));
    notifyLocal();
  }, []);

  return { recents, pinned, addRecent, removeRecent, setPinned };
}
