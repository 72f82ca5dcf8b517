// Cancelling a model download. An engine followed by its events says the end with a "cancelled"
// progress event; for one followed by its list, the list is read until the download has stopped,
// since the download may also finish first.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { downloadProgressOf, isAvailable, toastCancelAnswer, toastCancelFailed } from './modelCards';
import type { DownloadTracker } from './downloadTracker';

export const RECONCILE_RETRY_MS = 1000;

const without = (set: ReadonlySet<string>, name: string): ReadonlySet<string> => {
  if (!set.has(name)) return set;
  const next = new Set(set);
  next.delete(name);
  return next;
};

export function useCancellation({ engine, live, shown, setModels, forgetDownload }: DownloadTracker) {
  const { api } = engine;
  const [cancelling, setCancelling] = useState<ReadonlySet<string>>(new Set());
  const cancellingSet = useRef(new Set<string>());
  const reconciling = useRef(new Map<string, ReturnType<typeof setTimeout> | null>());

  const stopCancelling = useCallback((name: string) => {
    const timer = reconciling.current.get(name);
    if (timer) clearTimeout(timer);
    reconciling.current.delete(name);
    cancellingSet.current.delete(name);
    setCancelling((set) => without(set, name));
  }, []);
  const isCancelling = useCallback((name: string) => cancellingSet.current.has(name), []);

  useEffect(() => {
    const timers = reconciling.current;
    return () => {
      for (const timer of timers.values()) if (timer) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const reconcile = useCallback(
    async (name: string) => {
      if (!live.current || !reconciling.current.has(name)) return;
      reconciling.current.set(name, null);
      let done = false;
      try {
        const list = await api.getAvailableModels();
        if (!live.current || !reconciling.current.has(name)) return;
        const entry = list.find((m) => m.name === name);
        if (entry && downloadProgressOf(entry.status) === null) {
          done = true;
          stopCancelling(name);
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
    [api, forgetDownload, live, setModels, shown, stopCancelling],
  );

  const cancelAndReconcile = async (name: string) => {
    let answer: string;
    try {
      answer = await api.cancelDownload(name);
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

  const cancelAndAwaitEvent = async (name: string) => {
    cancellingSet.current.add(name);
    setCancelling((set) => new Set(set).add(name));
    try {
      const answer = await api.cancelDownload(name);
      toastCancelAnswer(name, answer);
    } catch (e) {
      toastCancelFailed(e);
      stopCancelling(name);
    }
  };

  const cancel = engine.tracking === 'events' ? cancelAndAwaitEvent : cancelAndReconcile;
  return { cancelling, cancel, stopCancelling, isCancelling };
}
