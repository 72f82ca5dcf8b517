// The Whisper model manager: the catalogue with each model's state, downloads with their progress,
// cancellation (reconciled against the core's list, since a download may finish first), deletes and
// the pick. The downloads this panel started are also kept in local storage, so a reopened panel
// shows them as under way.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { WhisperAPI, type WhisperModelEntry } from '@/services/whisperService';
import {
  CardActions,
  LoadError,
  ModelCard,
  ProgressBlock,
  SkeletonCards,
  deleteModel,
  downloadProgressOf,
  loadFailedText,
  pickAndSave,
  pickWithToast,
  toastCancelAnswer,
  toastCancelFailed,
  toastDownloadFailed,
  toastDownloadStarted,
  toastReady,
  downloading,
  formatModelSize,
  isAvailable,
  isCorrupted,
  messageOf,
  takeProgress,
  type ModelStatus,
  type ShownProgress,
} from './modelCards';
import {
  PRIMARY_WHISPER_MODELS,
  RECOMMENDED_WHISPER_MODEL,
  accuracyIcon,
  quantisationBadge,
  whisperDisplayName,
  whisperTagline,
} from './whisperModels';

export const DOWNLOADING_MODELS_KEY = 'downloading-models';
export const RECONCILE_RETRY_MS = 1000;

function readDownloading(): string[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(DOWNLOADING_MODELS_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}

function writeDownloading(names: Iterable<string>): void {
  try {
    window.localStorage.setItem(DOWNLOADING_MODELS_KEY, JSON.stringify([...names]));
  } catch (e) {
    console.warn('[ModelManager] Failed to store downloading models:', e);
  }
}

export interface ModelManagerProps {
  selectedModel?: string;
  onModelSelect?: (name: string) => void;
  autoSave?: boolean;
  // Told how many models are on disk once the list has loaded, and again as that changes.
  onAvailableCount?: (count: number) => void;
}

export function ModelManager({ selectedModel, onModelSelect, autoSave = false, onAvailableCount }: ModelManagerProps) {
  const [models, setModels] = useState<WhisperModelEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState<ReadonlySet<string>>(new Set());
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const initialised = useRef(false);
  const live = useRef(true);
  const modelsRef = useRef(models);
  modelsRef.current = models;
  const downloadingSet = useRef(new Set<string>());
  const shown = useRef(new Map<string, ShownProgress>());
  const reconciling = useRef(new Map<string, ReturnType<typeof setTimeout> | null>());
  const props = useRef({ selectedModel, onModelSelect, autoSave });
  props.current = { selectedModel, onModelSelect, autoSave };

  const setStatus = useCallback((name: string, status: ModelStatus) => {
    setModels((list) => list.map((m) => (m.name === name ? { ...m, status } : m)));
  }, []);

  const forgetDownload = useCallback((name: string) => {
    downloadingSet.current.delete(name);
    writeDownloading(readDownloading().filter((n) => n !== name));
  }, []);

  const endReconcile = useCallback((name: string) => {
    const timer = reconciling.current.get(name);
    if (timer) clearTimeout(timer);
    reconciling.current.delete(name);
    setCancelling((set) => {
      if (!set.has(name)) return set;
      const next = new Set(set);
      next.delete(name);
      return next;
    });
  }, []);

  const saveSelection = useCallback((name: string) => pickAndSave('localWhisper', props.current, name), []);

  const availableCount = loading && !initialised.current ? null : models.filter((m) => isAvailable(m.status)).length;
  useEffect(() => {
    if (availableCount !== null) onAvailableCount?.(availableCount);
  }, [availableCount, onAvailableCount]);

  // Load: on mount, and again while no load has succeeded when the selection or callback change.
  useEffect(() => {
    if (initialised.current) return;
    let current = true;
    (async () => {
      setLoading(true);
      try {
        await WhisperAPI.init();
        const list = await WhisperAPI.getAvailableModels();
        if (!current || !live.current) return;
        const stored = new Set(readDownloading());
        const shownList = list.map((m) => {
          if (!stored.has(m.name)) return m;
          // A finished, broken or vanished download is no longer under way; any other is shown as
          // running until its next progress event.
          if (isAvailable(m.status) || isCorrupted(m.status) || m.status === 'Missing') {
            stored.delete(m.name);
            return m;
          }
          downloadingSet.current.add(m.name);
          return { ...m, status: downloading(0) };
        });
        writeDownloading(stored);
        setModels(shownList);
        setLoadError(null);
        initialised.current = true;
      } catch (e) {
        console.error('Failed to initialize Whisper:', e);
        if (!current) return;
        setLoadError(loadFailedText(e));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [selectedModel, onModelSelect]);

  const startDownload = useCallback(
    async (name: string) => {
      if (downloadingSet.current.has(name)) return;
      endReconcile(name);
      downloadingSet.current.add(name);
      writeDownloading(new Set([...readDownloading(), name]));
      setStatus(name, downloading(0));
      toastDownloadStarted(name);
      try {
        await WhisperAPI.downloadModel(name);
      } catch (e) {
        console.error('Download failed:', e);
        forgetDownload(name);
        if (live.current) setStatus(name, { Error: messageOf(e) ?? 'Download failed' });
      }
    },
    [endReconcile, forgetDownload, setStatus],
  );
  const startRef = useRef(startDownload);
  startRef.current = startDownload;

  useEffect(() => {
    live.current = true;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (live.current ? offs.push(off) : off());
    WhisperAPI.onProgress(({ modelName, progress }) => {
      if (!takeProgress(shown.current, modelName, progress, Date.now())) return;
      console.log(`[ModelManager] Progress update for ${modelName}: ${progress}%`);
      setStatus(modelName, downloading(progress));
    }).then(keep, (e: unknown) => console.error('[ModelManager] Failed to listen for download progress:', e));
    WhisperAPI.onComplete(({ modelName }) => {
      endReconcile(modelName);
      setStatus(modelName, 'Available');
      forgetDownload(modelName);
      shown.current.delete(modelName);
      const accuracy = modelsRef.current.find((m) => m.name === modelName)?.accuracy ?? 'Good';
      toastReady(accuracyIcon(accuracy), whisperDisplayName(modelName));
      void saveSelection(modelName);
    }).then(keep, (e: unknown) => console.error('[ModelManager] Failed to listen for download completion:', e));
    WhisperAPI.onError(({ modelName, error }) => {
      endReconcile(modelName);
      setStatus(modelName, { Error: error ?? '' });
      forgetDownload(modelName);
      shown.current.delete(modelName);
      toastDownloadFailed(modelName, error, () => void startRef.current(modelName));
    }).then(keep, (e: unknown) => console.error('[ModelManager] Failed to listen for download errors:', e));
    const timers = reconciling.current;
    return () => {
      live.current = false;
      for (const off of offs.splice(0)) off();
      for (const timer of timers.values()) if (timer) clearTimeout(timer);
      timers.clear();
    };
  }, [endReconcile, forgetDownload, saveSelection, setStatus]);

  const reconcile = useCallback(
    async (name: string) => {
      if (!live.current || !reconciling.current.has(name)) return;
      reconciling.current.set(name, null);
      let done = false;
      try {
        const list = await WhisperAPI.getAvailableModels();
        if (!live.current || !reconciling.current.has(name)) return;
        const entry = list.find((m) => m.name === name);
        if (entry && downloadProgressOf(entry.status) === null) {
          done = true;
          endReconcile(name);
          forgetDownload(name);
          setModels(list);
          shown.current.delete(name);
          toast.info(
            isAvailable(entry.status) ? `${name} download completed before cancellation` : `${name} download cancelled`,
            { duration: 3000 },
          );
        }
      } catch (e) {
        console.error('Failed to reconcile pending download cancellation:', e);
      }
      if (!done && live.current && reconciling.current.has(name)) {
        reconciling.current.set(
          name,
          setTimeout(() => void reconcile(name), RECONCILE_RETRY_MS),
        );
      }
    },
    [endReconcile, forgetDownload],
  );

  const cancelDownload = async (name: string) => {
    let answer: string;
    try {
      answer = await WhisperAPI.cancelDownload(name);
    } catch (e) {
      toastCancelFailed(e);
      return;
    }
    toastCancelAnswer(name, answer);
    if (!live.current || reconciling.current.has(name)) return;
    reconciling.current.set(name, null);
    setCancelling((set) => new Set(set).add(name));
    void reconcile(name);
  };

  const pick = (name: string) => pickWithToast('localWhisper', props.current, name);

  const remove = (name: string) =>
    deleteModel(name, props.current, WhisperAPI, (list) => live.current && setModels(list));

  if (loading) return <SkeletonCards count={3} />;
  if (loadError !== null) return <LoadError text={loadError} />;

  const primary = PRIMARY_WHISPER_MODELS.flatMap((n) => models.filter((m) => m.name === n));
  const advanced = models.filter((m) => !(PRIMARY_WHISPER_MODELS as readonly string[]).includes(m.name));

  const card = (m: WhisperModelEntry) => {
    const progress = downloadProgressOf(m.status);
    const selected = m.name === selectedModel;
    const badge = quantisationBadge(m.name);
    return (
      <ModelCard
        key={m.name}
        name={whisperDisplayName(m.name)}
        selected={selected}
        available={isAvailable(m.status)}
        onPick={() => pick(m.name)}
        header={
          <div className="flex items-start justify-between gap-3">
            <div className="min-w-0">
              <p className="font-medium">
                <span aria-hidden="true">{accuracyIcon(m.accuracy)}</span> {whisperDisplayName(m.name)}
                {m.name === RECOMMENDED_WHISPER_MODEL && (
                  <span className="ml-2 rounded bg-primary/10 px-1.5 py-0.5 text-xs text-primary">Recommended</span>
                )}
                {badge && (
                  <span
                    className={
                      badge.tone === 'green'
                        ? 'ml-2 rounded bg-green-500/15 px-1.5 py-0.5 text-xs text-green-700 dark:text-green-400'
                        : 'ml-2 rounded bg-orange-500/15 px-1.5 py-0.5 text-xs text-orange-700 dark:text-orange-400'
                    }
                  >
                    {badge.label}
                  </span>
                )}
                {selected && isAvailable(m.status) && <span className="ml-2 text-primary">✓</span>}
              </p>
              <p className="text-sm text-muted-foreground">• {whisperTagline(m.name, m.speed, m.accuracy)}</p>
              <p className="text-xs text-muted-foreground">
                📦 {formatModelSize(m.size_mb)} 🎯 {m.accuracy} accuracy ⚡ {m.speed} processing
              </p>
            </div>
            {progress === null && (
              <CardActions status={m.status} onDownload={() => void startDownload(m.name)} onDelete={() => void remove(m.name)} />
            )}
          </div>
        }
      >
        {progress !== null && (
          <ProgressBlock
            progress={progress}
            cancelling={cancelling.has(m.name)}
            sizeMb={m.size_mb}
            onCancel={() => void cancelDownload(m.name)}
          />
        )}
      </ModelCard>
    );
  };

  return (
    <div className="flex flex-col gap-2">
      {primary.map(card)}
      {advanced.length > 0 && (
        <div className="flex flex-col gap-2">
          <button
            type="button"
            aria-expanded={advancedOpen}
            className="self-start text-sm font-medium"
            onClick={() => setAdvancedOpen((o) => !o)}
          >
            Advanced Models
          </button>
          {advancedOpen && advanced.map(card)}
        </div>
      )}
      {selectedModel && <p className="text-sm text-muted-foreground">Using {selectedModel} for transcription</p>}
    </div>
  );
}
