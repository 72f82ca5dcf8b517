// The built-in engine's summary models: the catalogue with each model's state, and download, cancel,
// retry and delete. Progress comes from the core's download events.
import { Download, Loader2, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { Button } from '@/components/ui/button';
import { builtInStatusType, isBuiltInAvailable } from '@/lib/builtinModels';
import { downloadErrorText, formatSizeMib } from '@/lib/modelDownloads';
import { cn } from '@/lib/utils';
import { builtinAiService } from '@/services/builtinAiService';
import { summaryModelService, type BuiltInModelEntry } from '@/services/summaryModelService';

export const DOWNLOAD_FAILED_TEXT = 'Download failed. Your files are retained; retry starts a fresh download.';

interface DownloadStats {
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
}

export interface BuiltInModelListProps {
  selectedModel: string;
  onModelSelect: (model: string) => void;
  layout?: 'inline' | 'dialog';
}

function errorText(entry: BuiltInModelEntry): string {
  const status = entry.status as { message?: unknown; Error?: unknown };
  if (typeof status.message === 'string' && status.message) return downloadErrorText(status.message, 'Retry');
  if (typeof status.Error === 'string' && status.Error) return downloadErrorText(status.Error, 'Retry');
  return DOWNLOAD_FAILED_TEXT;
}

function without<T>(map: Map<string, T>, key: string): Map<string, T> {
  if (!map.has(key)) return map;
  const next = new Map(map);
  next.delete(key);
  return next;
}

export function BuiltInModelList({ selectedModel, onModelSelect, layout = 'inline' }: BuiltInModelListProps) {
  const [models, setModels] = useState<BuiltInModelEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [progress, setProgress] = useState<Map<string, number>>(() => new Map());
  const [stats, setStats] = useState<Map<string, DownloadStats>>(() => new Map());
  const [downloading, setDownloading] = useState<Set<string>>(() => new Set());
  const selected = useRef(selectedModel);
  selected.current = selectedModel;
  const select = useRef(onModelSelect);
  select.current = onModelSelect;
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await summaryModelService.listBuiltInModels();
      if (!alive.current) return;
      const entries = Array.isArray(list) ? list : [];
      setModels(entries);
      if (entries.length > 0 && !selected.current) {
        const first = entries.find(isBuiltInAvailable);
        if (first) select.current(first.name);
      }
    } catch (error) {
      console.error('Failed to fetch built-in AI models:', error);
      if (alive.current) toast.error('Failed to load models');
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  const leaveSet = useCallback((name: string) => {
    setDownloading((prev) => {
      if (!prev.has(name)) return prev;
      const next = new Set(prev);
      next.delete(name);
      return next;
    });
  }, []);

  const forget = useCallback(
    (name: string) => {
      leaveSet(name);
      setProgress((prev) => without(prev, name));
      setStats((prev) => without(prev, name));
    },
    [leaveSet],
  );

  useEffect(() => {
    alive.current = true;
    void load();
    let off: (() => void) | null = null;
    builtinAiService
      .onProgress((p) => {
        if (!alive.current || typeof p?.model !== 'string') return;
        const name = p.model;
        setProgress((prev) => new Map(prev).set(name, p.progress ?? 0));
        setStats((prev) =>
          new Map(prev).set(name, {
            downloadedMb: p.downloaded_mb ?? 0,
            totalMb: p.total_mb ?? 0,
            speedMbps: p.speed_mbps ?? 0,
          }),
        );
        if (p.status === 'downloading') {
          setDownloading((prev) => (prev.has(name) ? prev : new Set(prev).add(name)));
        } else if (p.status === 'completed') {
          forget(name);
          void load();
          toast.success(`Model ${name} downloaded successfully`);
        } else if (p.status === 'cancelled') {
          forget(name);
          void load();
        } else if (p.status === 'error') {
          forget(name);
          const message = typeof p.error === 'string' ? p.error : DOWNLOAD_FAILED_TEXT;
          setModels((prev) =>
            prev.map((m) => (m.name === name ? { ...m, status: { type: 'error', progress: 0, message } } : m)),
          );
        }
      })
      .then((unlisten) => {
        if (alive.current) off = unlisten;
        else unlisten();
      })
      .catch((error: unknown) => console.error('Failed to listen for built-in AI downloads:', error));
    return () => {
      alive.current = false;
      off?.();
    };
  }, [load, forget]);

  const download = async (name: string) => {
    setDownloading((prev) => new Set(prev).add(name));
    try {
      await summaryModelService.downloadBuiltInModel(name);
    } catch (error) {
      console.error('Failed to download model:', error);
      if (String(error).startsWith('CANCELLED:')) return;
      toast.error(`Failed to download ${name}`);
      leaveSet(name);
      void load();
    }
  };

  const cancel = async (name: string) => {
    try {
      await summaryModelService.cancelBuiltInDownload(name);
      toast.info(`Download of ${name} cancelled`);
      leaveSet(name);
    } catch (error) {
      console.error('Failed to cancel download:', error);
    }
  };

  const remove = async (name: string) => {
    try {
      await summaryModelService.deleteBuiltInModel(name);
      toast.success(`Model ${name} deleted`);
      void load();
    } catch (error) {
      console.error('Failed to delete model:', error);
      toast.error(`Failed to delete ${name}`);
    }
  };

  const busy = downloading.size > 0;
  return (
    <section className="space-y-3" data-testid="builtin-model-list">
      <h4 className="font-semibold">Built-in AI Models</h4>
      {loading && !busy && models.length === 0 && <p className="text-sm text-muted-foreground">Loading models...</p>}
      {!loading && models.length === 0 && (
        <p className="text-sm text-muted-foreground">
          No models found. Download a model to get started with Built-in AI.
        </p>
      )}
      <ul className={cn('space-y-2', layout === 'dialog' && 'max-h-[50vh] overflow-y-auto')}>
        {models.map((entry) => {
          const type = builtInStatusType(entry);
          const isDownloading = downloading.has(entry.name) || type === 'downloading';
          const available = type === 'available';
          const isSelected = entry.name === selectedModel;
          const percent = progress.get(entry.name) ?? (entry.status as { progress?: number }).progress ?? 0;
          const stat = stats.get(entry.name);
          return (
            <li
              key={entry.name}
              data-model={entry.name}
              data-status={isDownloading ? 'downloading' : type}
              aria-current={isSelected || undefined}
              // A downloaded model is chosen by a press on its row, or by Enter or Space on it.
              tabIndex={available && !isDownloading ? 0 : undefined}
              onClick={() => {
                if (available && !isDownloading) onModelSelect(entry.name);
              }}
              onKeyDown={(e) => {
                if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
                e.preventDefault();
                if (available && !isDownloading) onModelSelect(entry.name);
              }}
              className={cn(
                'rounded-md border p-3',
                available && !isDownloading && 'cursor-pointer hover:bg-accent',
                isSelected && 'border-primary',
              )}
            >
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-medium">{entry.display_name || entry.name}</span>
                {available && <span className="rounded bg-emerald-100 px-1.5 text-xs text-emerald-800">Ready</span>}
                {available && isSelected && (
                  <span className="rounded bg-sky-100 px-1.5 text-xs text-sky-800">Selected</span>
                )}
                {type === 'corrupted' && (
                  <span className="rounded bg-amber-100 px-1.5 text-xs text-amber-800">Corrupted</span>
                )}
                {type === 'error' && <span className="rounded bg-red-100 px-1.5 text-xs text-red-800">Error</span>}
                <span className="ml-auto flex gap-1" onClick={(e) => e.stopPropagation()}>
                  {isDownloading ? (
                    <Button size="sm" variant="outline" onClick={() => void cancel(entry.name)}>
                      <X className="size-4" aria-hidden="true" />
                      Cancel
                    </Button>
                  ) : type === 'not_downloaded' ? (
                    <Button size="sm" onClick={() => void download(entry.name)}>
                      <Download className="size-4" aria-hidden="true" />
                      Download
                    </Button>
                  ) : type === 'error' || type === 'corrupted' ? (
                    <>
                      <Button size="sm" onClick={() => void download(entry.name)}>
                        Retry
                      </Button>
                      {type === 'corrupted' && (
                        <Button size="sm" variant="destructive" onClick={() => void remove(entry.name)}>
                          Delete
                        </Button>
                      )}
                    </>
                  ) : available && !isSelected ? (
                    <Button
                      size="icon"
                      variant="ghost"
                      title="Delete model"
                      aria-label={`Delete model ${entry.name}`}
                      onClick={() => void remove(entry.name)}
                    >
                      <Trash2 className="size-4" aria-hidden="true" />
                    </Button>
                  ) : null}
                </span>
              </div>
              {entry.description && <p className="text-sm text-muted-foreground">{entry.description}</p>}
              {type === 'error' && <p className="text-sm text-destructive">{errorText(entry)}</p>}
              {type === 'corrupted' && (
                <p className="text-sm text-amber-700 dark:text-amber-400">File is corrupted. Retry download or delete.</p>
              )}
              {isDownloading ? (
                <div className="mt-2 space-y-1 text-sm">
                  <div className="flex items-center gap-2">
                    <Loader2 className="size-4 animate-spin" aria-hidden="true" />
                    <span>Downloading...</span>
                    <span>{Math.round(percent)}%</span>
                  </div>
                  <p className="text-xs text-muted-foreground">
                    {stat && stat.totalMb > 0
                      ? `${stat.downloadedMb.toFixed(1)} MiB / ${stat.totalMb.toFixed(1)} MiB` +
                        (stat.speedMbps > 0 ? ` (${stat.speedMbps.toFixed(1)} MiB/s)` : '')
                      : formatSizeMib(entry.size_mb)}
                  </p>
                  <div className="h-1.5 w-full rounded bg-muted">
                    <div className="h-1.5 rounded bg-primary" style={{ width: `${Math.min(100, percent)}%` }} />
                  </div>
                </div>
              ) : (
                <p className="text-xs text-muted-foreground">
                  {formatSizeMib(entry.size_mb)} • {entry.context_size} tokens
                </p>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
