// Translation settings and the live translation results of the current recording.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  DEFAULT_TRANSLATION_SETTINGS,
  RecordingSessionGate,
  entriesOf,
  normalizeTranslationSettings,
  type TranslationEntry,
  type TranslationSettings,
} from '@/lib/translation';
import { recordingService } from '@/services/recordingService';
import { translationService } from '@/services/translationService';

export interface TranslationContextValue {
  settings: TranslationSettings;
  // Takes the changed fields (or a whole record); updates run one after another, each applied to the
  // newest stored record, so a quick second change never undoes the first.
  updateSettings: (changes: Partial<TranslationSettings>) => Promise<void>;
  translations: Map<number, TranslationEntry>;
  clearTranslations: () => void;
}

const TranslationContext = createContext<TranslationContextValue | null>(null);

export function TranslationProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<TranslationSettings>(DEFAULT_TRANSLATION_SETTINGS);
  const [translations, setTranslations] = useState<Map<number, TranslationEntry>>(() => new Map());
  const gate = useRef(new RecordingSessionGate());
  const stored = useRef<TranslationSettings>(DEFAULT_TRANSLATION_SETTINGS);
  const saves = useRef<Promise<unknown>>(Promise.resolve());
  const savedOnce = useRef(false);

  useEffect(() => {
    let unmounted = false;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (unmounted ? off() : offs.push(off));

    translationService
      .getSettings()
      .then((loaded) => {
        // A save that finished first already holds the newer record.
        if (unmounted || !loaded || savedOnce.current) return;
        stored.current = loaded;
        setSettings(loaded);
      })
      .catch((e: unknown) => console.warn('Failed to load translation settings, using defaults:', e));

    translationService
      .onTranslationResult((payload) => {
        if (unmounted || !payload || !gate.current.accepts(payload.recording_session_id)) return;
        setTranslations((map) => {
          const next = new Map(map);
          for (const [id, entry] of entriesOf(payload)) next.set(id, entry);
          return next;
        });
      })
      .then(keep)
      .catch((e: unknown) => console.error('Failed to setup translation listener:', e));

    (async () => {
      try {
        keep(
          await recordingService.onRecordingStarted((payload) => {
            gate.current.start(payload?.recording_session_id ?? null);
            setTranslations(new Map());
          }),
        );
        if (unmounted) return;
        const noted = gate.current.revision;
        try {
          const state = await recordingService.getRecordingState();
          gate.current.restore(state?.recording_session_id ?? null, noted);
        } catch (e) {
          console.warn('[TranslationContext] Failed to read the recording state:', e);
        }
      } catch (e) {
        console.error('Failed to setup translation recording listener:', e);
      }
    })();

    return () => {
      unmounted = true;
      for (const off of offs.splice(0)) off();
    };
  }, []);

  const updateSettings = useCallback((changes: Partial<TranslationSettings>) => {
    const save = async () => {
      const normalised = normalizeTranslationSettings({ ...stored.current, ...changes });
      await translationService.setSettings(normalised);
      stored.current = normalised;
      savedOnce.current = true;
      setSettings(normalised);
    };
    const run = saves.current.then(save, save);
    saves.current = run.catch(() => undefined);
    return run;
  }, []);

  const clearTranslations = useCallback(() => setTranslations(new Map()), []);

  return (
    <TranslationContext.Provider value={{ settings, updateSettings, translations, clearTranslations }}>
      {children}
    </TranslationContext.Provider>
  );
}

export function useTranslation(): TranslationContextValue {
  const value = useContext(TranslationContext);
  if (!value) throw new Error('useTranslation must be used within a TranslationProvider');
  return value;
}
