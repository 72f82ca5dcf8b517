// Whether the Whisper model that a local Deep transcript reads with is on disk, and its download from
// the meeting page. A list that cannot be read leaves the state unknown: the Deep controls then
// work as without this check, and a missing model is reported by the run itself.
import { useCallback, useEffect, useRef, useState } from 'react';
import { subscribeWhileLive } from '@/lib/events';
import { formatSizeMib } from '@/lib/modelDownloads';
import {
  WHISPER_COMPLETE_EVENT,
  WHISPER_ERROR_EVENT,
  WHISPER_PROGRESS_EVENT,
  WhisperAPI,
  type ModelStatus,
} from '@/services/whisperService';

export const DEEP_WHISPER_MODEL = 'large-v3';
// The catalogue size of "large-v3", until the list has answered.
const DEEP_MODEL_SIZE_MIB = 2951;

export type DeepModelState = 'unknown' | 'missing' | 'downloading' | 'available';

export interface DeepModel {
  state: DeepModelState;
  progress: number;
  sizeLabel: string;
  error: string | null;
  download: () => Promise<void>;
}

const textOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

function stateOf(status: ModelStatus): { state: DeepModelState; progress: number } {
  if (status === 'Available') return { state: 'available', progress: 100 };
  if (typeof status === 'object' && 'Downloading' in status) return { state: 'downloading', progress: status.Downloading.progress };
  return { state: 'missing', progress: 0 };
}

// What the Deep bar says while the model is not on disk, such as "Needs … model (2.9 GiB), …".
export function deepModelNeededText(sizeLabel: string): string {
  const size = sizeLabel ? ` (${sizeLabel.replace(/^~/, '')})` : '';
  return `Needs the Whisper ${DEEP_WHISPER_MODEL} model${size}, not on this computer yet.`;
}

export function useDeepModel(enabled = true): DeepModel {
  const [state, setState] = useState<DeepModelState>('unknown');
  const [progress, setProgress] = useState(0);
  const [sizeMib, setSizeMib] = useState(DEEP_MODEL_SIZE_MIB);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const list = await WhisperAPI.getAvailableModels();
      const entry = list.find((m) => m.name === DEEP_WHISPER_MODEL);
      if (!live.current || !entry) return;
      if (entry.size_mb > 0) setSizeMib(entry.size_mb);
      const next = stateOf(entry.status);
      setState(next.state);
      setProgress(next.progress);
    } catch (e) {
      console.warn('Whisper model list unavailable for the Deep transcript:', e);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    if (!enabled) return undefined;
    void refresh();
    const ours = (p: { modelName: string }) => p.modelName === DEEP_WHISPER_MODEL;
    const offs = [
      subscribeWhileLive(WHISPER_PROGRESS_EVENT, WhisperAPI.onProgress, (p) => {
        if (!ours(p)) return;
        setState('downloading');
        setProgress(p.progress);
        setError(null);
      }),
      subscribeWhileLive(WHISPER_COMPLETE_EVENT, WhisperAPI.onComplete, (p) => {
        if (!ours(p)) return;
        setState('available');
        setProgress(100);
        setError(null);
      }),
      subscribeWhileLive(WHISPER_ERROR_EVENT, WhisperAPI.onError, (p) => {
        if (!ours(p)) return;
        setState('missing');
        setProgress(0);
        setError(p.error || 'The download failed.');
      }),
    ];
    return () => {
      live.current = false;
      offs.forEach((off) => off());
    };
  }, [enabled, refresh]);

  const download = useCallback(async () => {
    setError(null);
    setState('downloading');
    setProgress(0);
    try {
      await WhisperAPI.init();
      // Resolves when the download has ended, whatever its outcome; the events and the list tell which.
      await WhisperAPI.downloadModel(DEEP_WHISPER_MODEL);
    } catch (e) {
      if (!live.current) return;
      setState('missing');
      setError(textOf(e));
      return;
    }
    if (live.current) await refresh();
  }, [refresh]);

  return { state, progress, sizeLabel: formatSizeMib(sizeMib), error, download };
}
