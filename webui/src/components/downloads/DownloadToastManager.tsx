// One live toast per Parakeet or built-in summary model download, wherever the user is in the main
// window. Draws nothing itself: it keeps an entry per model from the core's download events and shows
// each entry as a toast at the top right. While the onboarding shows (`quiet`), its download step
// tells each download in a card of its own: the toasts would only repeat the cards, over the step
// indicator and the step's title, so none is shown and any shown before is closed.
import { useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { DownloadToast, type DownloadEntry, type DownloadStatus } from '@/components/downloads/DownloadToast';
import { subscribeWhileLive } from '@/lib/events';
import { downloadToastErrorText, getSummaryModelSizeMib, PARAKEET_TOTAL_MB } from '@/lib/modelDownloads';
import { BUILTIN_AI_PROGRESS_EVENT, builtinAiService } from '@/services/builtinAiService';
import {
  PARAKEET_COMPLETE_EVENT,
  PARAKEET_ERROR_EVENT,
  PARAKEET_PROGRESS_EVENT,
  parakeetService,
} from '@/services/parakeetService';

const PARAKEET_DISPLAY_NAME = 'Transcription Model (Parakeet)';
const REMOVE_AFTER_MS: Partial<Record<DownloadStatus, number>> = { completed: 4000, error: 11000, cancelled: 6000 };
const TOAST_MS: Record<DownloadStatus, number> = {
  completed: 3000,
  cancelled: 5000,
  error: 10000,
  downloading: Infinity,
};

export function downloadToastId(modelName: string): string {
  return 'download-' + modelName;
}

// A failure another part of the page learnt of (onboarding's failed Try Again), told in the
// download's own card: one toast per download, and no plain toast merged into the custom card.
const FAILURE_TOLD = 'qv-download-failure-told';

export function tellDownloadFailure(modelName: string, displayName: string, text: string): void {
  window.dispatchEvent(new CustomEvent(FAILURE_TOLD, { detail: { modelName, displayName, text } }));
}

export function DownloadToastManager({ quiet = false }: { quiet?: boolean }) {
  const [entries, setEntries] = useState<Map<string, DownloadEntry>>(() => new Map());
  const removals = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const timers = removals.current;
    const merge = (modelName: string, update: Partial<DownloadEntry>) => {
      setEntries((prev) => {
        const base: DownloadEntry = prev.get(modelName) ?? {
          modelName,
          displayName: modelName,
          progress: 0,
          downloadedMb: 0,
          totalMb: 0,
          speedMbps: 0,
          status: 'downloading',
        };
        const entry = { ...base, ...update };
        // Finished before any of it was transferred: the model was on this computer already.
        if (update.status === 'completed' && (!prev.has(modelName) || (base.downloadedMb === 0 && base.progress === 0)))
          entry.alreadyOnDisk = true;
        return new Map(prev).set(modelName, entry);
      });
      // A finished download leaves its entry after a while; a new report keeps it.
      clearTimeout(timers.get(modelName));
      timers.delete(modelName);
      const after = update.status ? REMOVE_AFTER_MS[update.status] : undefined;
      if (after !== undefined) {
        timers.set(
          modelName,
          setTimeout(() => {
            timers.delete(modelName);
            setEntries((prev) => {
              const next = new Map(prev);
              next.delete(modelName);
              return next;
            });
          }, after),
        );
      }
    };

    const told = (e: Event) => {
      const { modelName, displayName, text } = (e as CustomEvent<{ modelName: string; displayName: string; text: string }>).detail;
      merge(modelName, { displayName, status: 'error', error: text, speedMbps: 0 });
    };
    window.addEventListener(FAILURE_TOLD, told);
    const offs = [
      subscribeWhileLive(PARAKEET_PROGRESS_EVENT, parakeetService.onProgress, (p) =>
        merge(p.modelName, {
          displayName: PARAKEET_DISPLAY_NAME,
          progress: p.progress ?? 0,
          downloadedMb: p.downloaded_mb ?? 0,
          totalMb: p.total_mb ?? PARAKEET_TOTAL_MB,
          speedMbps: p.speed_mbps ?? 0,
          status: p.status === 'cancelled' || p.status === 'completed' ? p.status : 'downloading',
        }),
      ),
      subscribeWhileLive(PARAKEET_COMPLETE_EVENT, parakeetService.onComplete, (p) =>
        merge(p.modelName, {
          displayName: PARAKEET_DISPLAY_NAME,
          progress: 100,
          downloadedMb: PARAKEET_TOTAL_MB,
          totalMb: PARAKEET_TOTAL_MB,
          speedMbps: 0,
          status: 'completed',
        }),
      ),
      subscribeWhileLive(PARAKEET_ERROR_EVENT, parakeetService.onError, (p) =>
        merge(p.modelName, {
          displayName: PARAKEET_DISPLAY_NAME,
          progress: 0,
          downloadedMb: 0,
          totalMb: PARAKEET_TOTAL_MB,
          speedMbps: 0,
          status: 'error',
          error: downloadToastErrorText(p.error ?? ''),
        }),
      ),
      subscribeWhileLive(BUILTIN_AI_PROGRESS_EVENT, builtinAiService.onProgress, (p) => {
        const progress = p.progress ?? 0;
        const status: DownloadStatus =
          p.status === 'completed' || progress >= 100
            ? 'completed'
            : p.status === 'cancelled' || p.status === 'error'
              ? p.status
              : 'downloading';
        merge(p.model, {
          displayName: `Summary Model (${p.model})`,
          progress,
          downloadedMb: p.downloaded_mb ?? 0,
          totalMb: p.total_mb ? p.total_mb : getSummaryModelSizeMib(p.model),
          speedMbps: p.speed_mbps ?? 0,
          unitLabel: 'MiB',
          status,
          ...(status === 'error' ? { error: downloadToastErrorText(p.error ?? 'Download failed') } : {}),
        });
      }),
    ];
    return () => {
      window.removeEventListener(FAILURE_TOLD, told);
      offs.forEach((off) => off());
      timers.forEach((t) => clearTimeout(t));
      timers.clear();
    };
  }, []);

  useEffect(() => {
    for (const entry of entries.values()) {
      if (quiet) {
        toast.dismiss(downloadToastId(entry.modelName));
        continue;
      }
      toast.custom(() => <DownloadToast entry={entry} />, {
        id: downloadToastId(entry.modelName),
        position: 'top-right',
        duration: TOAST_MS[entry.status],
      });
    }
  }, [entries, quiet]);

  return null;
}
