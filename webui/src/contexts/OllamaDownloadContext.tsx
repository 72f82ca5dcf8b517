// Progress of the Ollama model pulls the core reports, for the summary model settings.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { ollamaPullErrorText } from '@/lib/modelDownloads';
import { ollamaService } from '@/services/ollamaService';

export interface OllamaDownloadContextValue {
  downloadProgress: Map<string, number>;
  downloadingModels: Set<string>;
  isDownloading: (modelName: string) => boolean;
  getProgress: (modelName: string) => number | undefined;
}

const OllamaDownloadContext = createContext<OllamaDownloadContextValue | null>(null);

export function OllamaDownloadProvider({ children }: { children: ReactNode }) {
  const [downloadProgress, setDownloadProgress] = useState<Map<string, number>>(() => new Map());
  const [downloadingModels, setDownloadingModels] = useState<Set<string>>(() => new Set());

  useEffect(() => {
    let unmounted = false;
    const offs: (() => void)[] = [];
    const forget = (name: string) => {
      setDownloadProgress((prev) => {
        const next = new Map(prev);
        next.delete(name);
        return next;
      });
      setDownloadingModels((prev) => {
        const next = new Set(prev);
        next.delete(name);
        return next;
      });
    };
    console.log('[OllamaDownloadContext] Setting up event listeners');
    // Each subscription is kept as it comes (or released at once after an unmount).
    const keep = (pending: Promise<() => void>) =>
      pending.then((off) => {
        if (unmounted) off();
        else offs.push(off);
      });
    Promise.all([
      keep(
        ollamaService.onDownloadProgress(({ modelName, progress }) => {
          setDownloadProgress((prev) => new Map(prev).set(modelName, progress ?? 0));
          setDownloadingModels((prev) => (prev.has(modelName) ? prev : new Set(prev).add(modelName)));
        }),
      ),
      keep(
        ollamaService.onDownloadComplete(({ modelName }) => {
          toast.success(`Model ${modelName} downloaded!`, { description: 'Model is now ready to use', duration: 4000 });
          forget(modelName);
        }),
      ),
      keep(
        ollamaService.onDownloadError(({ modelName, error }) => {
          console.error('[OllamaDownloadContext] Download error:', modelName, error);
          toast.error(`Download failed: ${modelName}`, { description: error ? ollamaPullErrorText(error) : undefined, duration: 6000 });
          forget(modelName);
        }),
      ),
    ]).then(
      () => console.log('[OllamaDownloadContext] Event listeners set up successfully'),
      (error: unknown) => console.error('[OllamaDownloadContext] Failed to set up event listeners:', error),
    );
    return () => {
      unmounted = true;
      console.log('[OllamaDownloadContext] Cleaning up event listeners');
      offs.forEach((off) => off());
    };
  }, []);

  const isDownloading = useCallback((name: string) => downloadingModels.has(name), [downloadingModels]);
  const getProgress = useCallback((name: string) => downloadProgress.get(name), [downloadProgress]);
  const value = useMemo(
    () => ({ downloadProgress, downloadingModels, isDownloading, getProgress }),
    [downloadProgress, downloadingModels, isDownloading, getProgress],
  );
  return <OllamaDownloadContext.Provider value={value}>{children}</OllamaDownloadContext.Provider>;
}

export function useOllamaDownload(): OllamaDownloadContextValue {
  const value = useContext(OllamaDownloadContext);
  if (!value) throw new Error('useOllamaDownload must be used within an OllamaDownloadProvider');
  return value;
}
