// The recognition models usable for an import or an Enhance run: the available models of each local
// engine in the engines' order (Whisper's, then Parakeet's), with the configured model preselected
// until the user picks one.
import { useCallback, useRef, useState } from 'react';
import type { TranscriptModelConfig } from '@/contexts/ConfigContext';
import { TRANSCRIPTION_ENGINES, type TranscriptionEngine } from '@/engines';
import { importService, type RecognitionModel } from '@/services/importService';

export interface ImportModelEntry {
  // The engine's provider name in the batch commands.
  provider: string;
  name: string;
  displayName: string;
  size_mb: number;
}

export const PARAKEET_LANGUAGE_NOTE =
  "Language selection isn't supported for Parakeet. It always uses automatic detection.";

export const modelKey = (m: Pick<ImportModelEntry, 'provider' | 'name'>) => `${m.provider}:${m.name}`;

// Splits a selection key at its first ":" (model names may hold more).
export function splitModelKey(key: string): { provider: string; name: string } | null {
  const at = key.indexOf(':');
  if (at < 0) return null;
  return { provider: key.slice(0, at), name: key.slice(at + 1) };
}

export function modelLabel(m: ImportModelEntry): string {
  return `${m.displayName} (${Math.round(m.size_mb)} MB)`;
}

function available(list: RecognitionModel[], engine: TranscriptionEngine): ImportModelEntry[] {
  const { provider, prefix } = engine.batch;
  return (Array.isArray(list) ? list : [])
    .filter((m) => m.status === 'Available')
    .map((m) => ({ provider, name: m.name, displayName: prefix + m.name, size_mb: Number(m.size_mb ?? 0) }));
}

export function useImportModelSelection(config: TranscriptModelConfig) {
  const [models, setModels] = useState<ImportModelEntry[]>([]);
  const [selectedKey, setSelectedKey] = useState('');
  const [loading, setLoading] = useState(false);
  const userPicked = useRef(false);
  const configRef = useRef(config);
  configRef.current = config;

  const fetchModels = useCallback(async () => {
    setLoading(true);
    const list: ImportModelEntry[] = [];
    for (const engine of TRANSCRIPTION_ENGINES) {
      try {
        list.push(...available(await importService.recognitionModels(engine), engine));
      } catch (error) {
        console.error(`Failed to fetch ${engine.name} models:`, error);
      }
    }
    setModels(list);
    if (!userPicked.current) {
      const { provider, model } = configRef.current;
      const wanted = TRANSCRIPTION_ENGINES.find((e) => e.id === provider)?.batch.provider ?? null;
      const configured = list.find((m) => m.provider === wanted && m.name === model);
      const chosen = configured ?? list[0];
      setSelectedKey(chosen ? modelKey(chosen) : '');
    }
    setLoading(false);
  }, []);

  const selectModel = useCallback((key: string) => {
    userPicked.current = true;
    setSelectedKey(key);
  }, []);

  const resetSelection = useCallback(() => {
    userPicked.current = false;
  }, []);

  const split = splitModelKey(selectedKey);
  const selectedModel = split ? (models.find((m) => m.provider === split.provider && m.name === split.name) ?? null) : null;
  // The chosen engine detects the language itself (Parakeet), so no language is offered.
  const isParakeet = TRANSCRIPTION_ENGINES.find((e) => e.batch.provider === split?.provider)?.takesLanguage === false;

  return { models, selectedKey, selectedModel, isParakeet, loading, fetchModels, selectModel, resetSelection };
}
