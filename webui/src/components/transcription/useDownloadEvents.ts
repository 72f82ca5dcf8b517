// The download events of one engine's model manager: progress, completion and failure. An engine
// followed by its list listens to each on its own; one followed by its events listens to all three
// or none (when one fails the others are taken back and the manager shows the failure), and says
// when they are in place (`setListening`), since its list is loaded only then.
import { useEffect, useRef } from 'react';
import { toast } from 'sonner';
import { downloading, messageOf, takeProgress, toastDownloadFailed, toastReady, type ModelStatus } from './modelCards';
import type { DownloadTracker } from './downloadTracker';

export interface DownloadEventSteps {
  saveSelection: (name: string) => Promise<void>;
  startDownload: (name: string) => Promise<void>;
  stopCancelling: (name: string) => void;
  setLoadError: (text: string) => void;
  setLoading: (loading: boolean) => void;
  // Told once the three subscriptions are in place, for an engine followed by its events.
  setListening: (listening: boolean) => void;
}

const LISTEN_FAILURES = ['download progress', 'download completion', 'download errors'];

export function useDownloadEvents(tracker: DownloadTracker, steps: DownloadEventSteps): void {
  const { engine, live } = tracker;
  const byEvents = engine.tracking === 'events';
  const current = useRef({ tracker, steps });
  current.current = { tracker, steps };

  useEffect(() => {
    const { api, catalogue, logTag } = engine;
    const t = () => current.current.tracker;
    const s = () => current.current.steps;
    live.current = true;
    let offs: (() => void)[] = [];
    const ended = (name: string) => {
      s().stopCancelling(name);
      t().forgetDownload(name);
      t().shown.current.delete(name);
    };
    const attempts = [
      api.onProgress(({ modelName, progress = 0, status }) => {
        if (byEvents && status === 'cancelled') {
          t().override(modelName, 'Missing');
          ended(modelName);
          t().setStatus(modelName, 'Missing');
          toast.info(`${catalogue.displayName(modelName)} download cancelled`, { duration: 3000 });
          return;
        }
        const completed = byEvents && status === 'completed';
        const next: ModelStatus = completed ? 'Available' : downloading(progress);
        t().override(modelName, next);
        // A finished download is always drawn, whatever the throttle says of its last percent.
        if (!takeProgress(t().shown.current, modelName, progress, Date.now()) && !completed) return;
        console.log(`[${logTag}] Progress update for ${modelName}: ${progress}%`);
        t().setStatus(modelName, next);
      }),
      api.onComplete(({ modelName }) => {
        t().override(modelName, 'Available');
        t().setStatus(modelName, 'Available');
        ended(modelName);
        const { icon, label } = catalogue.readyToast(modelName, t().modelsRef.current);
        toastReady(icon, label);
        void s().saveSelection(modelName);
      }),
      api.onError(({ modelName, error }) => {
        const status: ModelStatus = { Error: error ?? '' };
        t().override(modelName, status);
        t().setStatus(modelName, status);
        ended(modelName);
        toastDownloadFailed(modelName, error, () => void s().startDownload(modelName));
      }),
    ];
    if (!byEvents) {
      const keep = (off: () => void) => (live.current ? offs.push(off) : off());
      attempts.forEach((attempt, i) =>
        attempt.then(keep, (e: unknown) => console.error(`[${logTag}] Failed to listen for ${LISTEN_FAILURES[i]}:`, e)),
      );
    } else {
      void Promise.allSettled(attempts).then((outcomes) => {
        const made = outcomes.flatMap((o) => (o.status === 'fulfilled' ? [o.value] : []));
        const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
        if (!live.current || failed) {
          for (const off of made) off();
          if (failed && live.current) {
            s().setLoadError(messageOf(failed.reason) ?? `Failed to listen for ${engine.name} model updates`);
            s().setLoading(false);
          }
          return;
        }
        offs = made;
        s().setListening(true);
      });
    }
    return () => {
      live.current = false;
      for (const off of offs.splice(0)) off();
      offs = [];
    };
  }, [byEvents, engine, live]);

}
