// The state of one engine's model manager: the catalogue with each model's state, downloads with their
// progress, cancellation, deletes and the pick. How a download is followed is the engine's (see
// `TranscriptionEngine.tracking`).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { EngineModelEntry, TranscriptionEngine } from '@/engines';
import {
  deleteModel,
  loadFailedText,
  pickAndSave,
  pickWithToast,
  toastDownloadStarted,
  downloading,
  messageOf,
  type ModelStatus,
  type PickProps,
  type ShownProgress,
} from './modelCards';
import { forgetRemembered, remember, shownAsUnderWay } from './rememberedDownloads';
import { useCancellation } from './useCancellation';
import { useDownloadEvents } from './useDownloadEvents';
import type { DownloadTracker } from './downloadTracker';

export function useEngineModels(engine: TranscriptionEngine, pickProps: PickProps) {
  const { api } = engine;
  const byEvents = engine.tracking === 'events';
  const [models, setModels] = useState<EngineModelEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  // Whether the load may run: at once for an engine followed by its list, once the download events
  // are listened to for one followed by its events.
  const [listening, setListening] = useState(!byEvents);
  const initialised = useRef(false);
  const live = useRef(true);
  const modelsRef = useRef(models);
  modelsRef.current = models;
  const downloadingSet = useRef(new Set<string>());
  const overrides = useRef(new Map<string, ModelStatus>());
  const shown = useRef(new Map<string, ShownProgress>());
  const props = useRef(pickProps);
  props.current = pickProps;

  const setStatus = useCallback((name: string, status: ModelStatus) => {
    setModels((list) => list.map((m) => (m.name === name ? { ...m, status } : m)));
  }, []);
  const override = useCallback(
    (name: string, status: ModelStatus) => void (byEvents && overrides.current.set(name, status)),
    [byEvents],
  );
  const withOverrides = (list: EngineModelEntry[]) =>
    list.map((m) => (overrides.current.has(m.name) ? { ...m, status: overrides.current.get(m.name)! } : m));
  const forgetDownload = useCallback(
    (name: string) => {
      downloadingSet.current.delete(name);
      if (!byEvents) forgetRemembered(name);
    },
    [byEvents],
  );
  const tracker: DownloadTracker = {
    engine,
    live,
    modelsRef,
    downloadingSet,
    overrides,
    shown,
    setModels,
    setStatus,
    override,
    forgetDownload,
  };
  const cancellation = useCancellation(tracker);
  const { stopCancelling, isCancelling } = cancellation;

  const saveSelection = useCallback((name: string) => pickAndSave(engine.id, props.current, name), [engine.id]);

  const startDownload = useCallback(
    async (name: string) => {
      if (downloadingSet.current.has(name) || isCancelling(name)) return;
      stopCancelling(name);
      downloadingSet.current.add(name);
      if (!byEvents) remember(name);
      setStatus(name, downloading(0));
      toastDownloadStarted(name);
      try {
        await api.downloadModel(name);
      } catch (e) {
        console.error('Download failed:', e);
        forgetDownload(name);
        if (live.current) setStatus(name, { Error: messageOf(e) ?? 'Download failed' });
      }
    },
    [api, byEvents, forgetDownload, isCancelling, setStatus, stopCancelling],
  );

  // Load: for an engine followed by its list at once, and again while no load has succeeded when the
  // selection or callback change; for one followed by its events once its events are listened to.
  const reloadOn = byEvents ? [undefined, undefined] : [pickProps.selectedModel, pickProps.onModelSelect];
  const [reloadSelection, reloadCallback] = reloadOn;
  useEffect(() => {
    if (!listening || initialised.current) return;
    let current = true;
    (async () => {
      setLoading(true);
      try {
        await api.init();
        const list = await api.getAvailableModels();
        if (!current || !live.current) return;
        setModels(byEvents ? withOverrides(list) : shownAsUnderWay(list, downloadingSet.current));
        setLoadError(null);
        initialised.current = true;
      } catch (e) {
        console.error(`Failed to initialize ${engine.name}:`, e);
        if (!current) return;
        setLoadError(loadFailedText(e));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [listening, reloadSelection, reloadCallback, api, byEvents, engine.name]);

  // Listened to after the load has started, for an engine followed by its list.
  useDownloadEvents(tracker, {
    saveSelection,
    startDownload,
    stopCancelling,
    setLoadError,
    setLoading,
    setListening,
  });

  const pick = (name: string) => pickWithToast(engine.id, props.current, name);

  const remove = (name: string) =>
    deleteModel(name, props.current, api, (list) => {
      // The deleted model's last event no longer says anything about it.
      overrides.current.delete(name);
      if (live.current) setModels(withOverrides(list));
    });

  return {
    models,
    loading,
    loadError,
    // Whether the list has loaded once, so that its count of models on disk means something.
    countShown: !(loading && !initialised.current),
    cancelling: cancellation.cancelling,
    startDownload,
    cancel: cancellation.cancel,
    pick,
    remove,
  };
}
