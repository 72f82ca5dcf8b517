// The Parakeet model manager, twin of the Whisper one: its statuses carry overrides from the
// download events that outlive reloads of the list, and a cancellation ends with a "cancelled"
// progress event instead of being reconciled.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { configService } from '@/services/configService';
import { ParakeetAPI, type ParakeetModelEntry } from '@/services/parakeetService';
import {
  CardActions,
  LoadError,
  ModelCard,
  ProgressBlock,
  SkeletonCards,
  downloadProgressOf,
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

  const saveSelection = useCallback(async (name: string) => {
    const { onModelSelect: pick, autoSave: save } = props.current;
    if (!pick) return;
    pick(name);
    if (!save) return;
    try {
      await configService.saveTranscriptConfig('parakeet', name, null);
    } catch (e) {
      console.error('Failed to save model selection:', e);
    }
  }, []);

  const startDownload = useCallback(
    async (name: string) => {
      if (downloadingSet.current.has(name) || cancellingSet.current.has(name)) return;
      stopCancelling(name);
      downloadingSet.current.add(name);
      setStatus(name, downloading(0));
      toast.info(`Downloading ${name}...`, { description: 'This may take a few minutes', duration: 5000 });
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
        toast.success(`${p?.icon ?? '✓'} ${p?.friendly ?? modelName} ready!`, {
          description: 'Model downloaded and ready to use',
          duration: 4000,
        });
        void saveSelection(modelName);
      }),
      ParakeetAPI.onError(({ modelName, error }) => {
        stopCancelling(modelName);
        const status: ModelStatus = { Error: error ?? '' };
        overrides.current.set(modelName, status);
        setStatus(modelName, status);
        downloadingSet.current.delete(modelName);
        shown.current.delete(modelName);
        toast.error(`Failed to download ${modelName}`, {
          description: error,
          duration: 6000,
          action: { label: 'Retry', onClick: () => void startRef.current(modelName) },
        });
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
        const text = messageOf(e);
        setLoadError(text ?? 'Failed to load models');
        toast.error('Failed to load transcription models', { description: text ?? 'Unknown error', duration: 5000 });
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
      if (answer === 'pending') {
        toast.info(`Cancelling ${name}...`, {
          description: 'The download is still shutting down. Retry will be available when cleanup completes.',
          duration: 4000,
        });
      }
    } catch (e) {
      toast.error('Failed to cancel download', { description: messageOf(e) ?? 'Unknown error', duration: 4000 });
      stopCancelling(name);
    }
  };

  const pick = (name: string) => {
    void saveSelection(name);
    toast.success(`Switched to ${name}`, { duration: 3000 });
  };

  const remove = async (name: string) => {
    try {
      await ParakeetAPI.deleteCorruptedModel(name);
      // The deleted model's last event no longer says anything about it.
      overrides.current.delete(name);
      const list = await ParakeetAPI.getAvailableModels();
      if (live.current) setModels(withOverrides(list));
      toast.success(`${name} deleted`, { description: 'Model removed to free up space', duration: 3000 });
      if (name === props.current.selectedModel) props.current.onModelSelect?.('');
    } catch (e) {
      console.error('Failed to delete model:', e);
      toast.error(`Failed to delete ${name}`, { description: messageOf(e) ?? 'Delete failed', duration: 4000 });
    }
  };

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
