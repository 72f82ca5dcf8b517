// The Parakeet model manager, twin of the Whisper one: its statuses carry overrides from the
// download events that outlive reloads of the list, and a cancellation ends with a "cancelled"
// progress event instead of being reconciled.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { ParakeetAPI, type ParakeetModelEntry } from '@/services/parakeetService';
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
  isAvailable,
  messageOf,
  takeProgress,
  type ModelStatus,
  type ShownProgress,
} from './modelCards';

export const RECOMMENDED_PARAKEET_MODEL = 'parakeet-tdt-0.6b-v3-int8';

const PRESENTATION: Readonly<Record<string, { friendly: string; icon: string; tagline: string }>> = {
  'parakeet-tdt-0.6b-v3-int8': { friendly: 'Lightning', icon: '⚡', tagline: 'Real time • Best for speed, great accuracy' },
  'parakeet-tdt-0.6b-v2-int8': { friendly: 'Compact', icon: '📦', tagline: 'Real time • Smaller size' },
};

const presentationOf = (name: string) => (Object.hasOwn(PRESENTATION, name) ? PRESENTATION[name] : undefined);
export const parakeetFriendlyName = (name: string) => presentationOf(name)?.friendly ?? name;

export interface ParakeetModelManagerProps {
  selectedModel?: string;
  onModelSelect?: (name: string) => void;
  autoSave?: boolean;
}

const without = (set: ReadonlySet<string>, name: string): ReadonlySet<string> => {
  if (!set.has(name)) return set;
  const next = new Set(set);
  next.delete(name);
  return next;
};

export function ParakeetModelManager({ selectedModel, onModelSelect, autoSave = false }: ParakeetModelManagerProps) {
  const [models, setModels] = useState<ParakeetModelEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [listening, setListening] = useState(false);
  const [cancelling, setCancelling] = useState<ReadonlySet<string>>(new Set());
  const live = useRef(true);
  const downloadingSet = useRef(new Set<string>());
  const cancellingSet = useRef(new Set<string>());
  const overrides = useRef(new Map<string, ModelStatus>());
  const shown = useRef(new Map<string, ShownProgress>());
  const props = useRef({ selectedModel, onModelSelect, autoSave });
  props.current = { selectedModel, onModelSelect, autoSave };

  const setStatus = useCallback((name: string, status: ModelStatus) => {
    setModels((list) => list.map((m) => (m.name === name ? { ...m, status } : m)));
  }, []);
  const withOverrides = (list: ParakeetModelEntry[]) =>
    list.map((m) => (overrides.current.has(m.name) ? { ...m, status: overrides.current.get(m.name)! } : m));

  const stopCancelling = useCallback((name: string) => {
    cancellingSet.current.delete(name);
    setCancelling((set) => without(set, name));
  }, []);

  const saveSelection = useCallback((name: string) => pickAndSave('parakeet', props.current, name), []);

  const startDownload = useCallback(
    async (name: string) => {
      if (downloadingSet.current.has(name) || cancellingSet.current.has(name)) return;
      stopCancelling(name);
      downloadingSet.current.add(name);
      setStatus(name, downloading(0));
      toastDownloadStarted(name);
      try {
        await ParakeetAPI.downloadModel(name);
      } catch (e) {
        console.error('Download failed:', e);
        downloadingSet.current.delete(name);
        if (live.current) setStatus(name, { Error: messageOf(e) ?? 'Download failed' });
      }
    },
    [setStatus, stopCancelling],
  );
  const startRef = useRef(startDownload);
  startRef.current = startDownload;

  // The three subscriptions are made together; when one fails the others are taken back.
  useEffect(() => {
    live.current = true;
    let offs: (() => void)[] = [];
    const attempts = [
      ParakeetAPI.onProgress(({ modelName, progress = 0, status }) => {
        if (status === 'cancelled') {
          overrides.current.set(modelName, 'Missing');
          shown.current.delete(modelName);
          stopCancelling(modelName);
          downloadingSet.current.delete(modelName);
          setStatus(modelName, 'Missing');
          toast.info(`${parakeetFriendlyName(modelName)} download cancelled`, { duration: 3000 });
          return;
        }
        const next: ModelStatus = status === 'completed' ? 'Available' : downloading(progress);
        overrides.current.set(modelName, next);
        // A finished download is always drawn, whatever the throttle says of its last percent.
        if (!takeProgress(shown.current, modelName, progress, Date.now()) && status !== 'completed') return;
        console.log(`[ParakeetModelManager] Progress update for ${modelName}: ${progress}%`);
        setStatus(modelName, next);
      }),
      ParakeetAPI.onComplete(({ modelName }) => {
        overrides.current.set(modelName, 'Available');
        setStatus(modelName, 'Available');
        stopCancelling(modelName);
        downloadingSet.current.delete(modelName);
        shown.current.delete(modelName);
        const p = presentationOf(modelName);
        toastReady(p?.icon ?? '✓', p?.friendly ?? modelName);
        void saveSelection(modelName);
      }),
      ParakeetAPI.onError(({ modelName, error }) => {
        stopCancelling(modelName);
        const status: ModelStatus = { Error: error ?? '' };
        overrides.current.set(modelName, status);
        setStatus(modelName, status);
        downloadingSet.current.delete(modelName);
        shown.current.delete(modelName);
        toastDownloadFailed(modelName, error, () => void startRef.current(modelName));
      }),
    ];
    Promise.allSettled(attempts).then((outcomes) => {
      const made = outcomes.flatMap((o) => (o.status === 'fulfilled' ? [o.value] : []));
      const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
      if (!live.current || failed) {
        for (const off of made) off();
        if (failed && live.current) {
          setLoadError(messageOf(failed.reason) ?? 'Failed to listen for Parakeet model updates');
          setLoading(false);
        }
        return;
      }
      offs = made;
      setListening(true);
    });
    return () => {
      live.current = false;
      for (const off of offs) off();
      offs = [];
    };
  }, [saveSelection, setStatus, stopCancelling]);

  // Load once the subscriptions are in place.
  useEffect(() => {
    if (!listening) return;
    let current = true;
    (async () => {
      setLoading(true);
      try {
        await ParakeetAPI.init();
        const list = await ParakeetAPI.getAvailableModels();
        if (!current) return;
        setModels(withOverrides(list));
        setLoadError(null);
      } catch (e) {
        console.error('Failed to initialize Parakeet:', e);
        if (!current) return;
        setLoadError(loadFailedText(e));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [listening]);

  const cancelDownload = async (name: string) => {
    cancellingSet.current.add(name);
    setCancelling((set) => new Set(set).add(name));
    try {
      const answer = await ParakeetAPI.cancelDownload(name);
      toastCancelAnswer(name, answer);
    } catch (e) {
      toastCancelFailed(e);
      stopCancelling(name);
    }
  };

  const pick = (name: string) => pickWithToast('parakeet', props.current, name);

  const remove = (name: string) =>
    deleteModel(name, props.current, ParakeetAPI, (list) => {
      // The deleted model's last event no longer says anything about it.
      overrides.current.delete(name);
      if (live.current) setModels(withOverrides(list));
    });

  if (loading) return <SkeletonCards count={2} />;
  if (loadError !== null) return <LoadError text={loadError} />;

  const ordered = [
    ...models.filter((m) => m.name === RECOMMENDED_PARAKEET_MODEL),
    ...models.filter((m) => m.name !== RECOMMENDED_PARAKEET_MODEL),
  ];

  return (
    <div className="flex flex-col gap-2">
      {ordered.map((m) => {
        const p = presentationOf(m.name);
        const isCancelling = cancelling.has(m.name);
        const progress = downloadProgressOf(m.status);
        const selected = m.name === selectedModel;
        return (
          <ModelCard
            key={m.name}
            name={p?.friendly ?? m.name}
            selected={selected}
            available={isAvailable(m.status)}
            onPick={() => pick(m.name)}
            header={
              <div className="flex items-start justify-between gap-3">
                <div className="min-w-0">
                  <p className="font-medium">
                    <span aria-hidden="true">{p?.icon ?? '📦'}</span> {p?.friendly ?? m.name}
                    {m.name === RECOMMENDED_PARAKEET_MODEL && (
                      <span className="ml-2 rounded bg-primary/10 px-1.5 py-0.5 text-xs text-primary">Recommended</span>
                    )}
                    {selected && isAvailable(m.status) && <span className="ml-2 text-primary">✓</span>}
                  </p>
                  <p className="text-sm text-muted-foreground">{p?.tagline ?? m.description}</p>
                </div>
                {!isCancelling && progress === null && (
                  <CardActions
                    status={m.status}
                    onDownload={() => void startDownload(m.name)}
                    onDelete={() => void remove(m.name)}
                  />
                )}
              </div>
            }
          >
            {(progress !== null || isCancelling) && (
              <ProgressBlock
                progress={progress ?? 0}
                cancelling={isCancelling}
                sizeMb={m.size_mb}
                onCancel={() => void cancelDownload(m.name)}
              />
            )}
          </ModelCard>
        );
      })}
      {selectedModel && <p className="text-sm text-muted-foreground">Using {selectedModel} for transcription</p>}
    </div>
  );
}
