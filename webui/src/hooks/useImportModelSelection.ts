// The recognition models usable for an import or an Enhance run: the available Whisper models, then
// the available Parakeet models, with the configured model preselected until the user picks one.
import { useCallback, useRef, useState } from 'react';
import type { TranscriptModelConfig } from '@/contexts/ConfigContext';
import { importService, type RecognitionModel } from '@/services/importService';

export interface ImportModelEntry {
  provider: 'whisper' | 'parakeet';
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

function available(list: RecognitionModel[], provider: ImportModelEntry['provider']): ImportModelEntry[] {
  const prefix = provider === 'whisper' ? '\u{1F3E0} Whisper: ' : '⚡ Parakeet: ';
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
    let whisper: ImportModelEntry[] = [];
    let parakeet: ImportModelEntry[] = [];
    try {
      whisper = available(await importService.whisperModels(), 'whisper');
    } catch (error) {
      console.error('Failed to fetch Whisper models:', error);
    }
    try {
      parakeet = available(await importService.parakeetModels(), 'parakeet');
    } catch (error) {
      console.error('Failed to fetch Parakeet models:', error);
    }
    const list = [...whisper, ...parakeet];
    setModels(list);
    if (!userPicked.current) {
      const { provider, model } = configRef.current;
      const wanted = provider === 'localWhisper' ? 'whisper' : provider === 'parakeet' ? 'parakeet' : null;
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
  const isParakeet = split?.provider === 'parakeet';

  return { models, selectedKey, selectedModel, isParakeet, loading, fetchModels, selectModel, resetSelection };
}
