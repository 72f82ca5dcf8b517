// The analytics of summary runs: a run's start, and its end reported once (done, with a fallback, or
// failed with a reason), only for the run it belongs to.
import { useCallback, useRef } from 'react';
import Analytics from '@/lib/analytics';

interface RunAnalytics {
  generation: number;
  startedAt: number;
  provider: string;
  model: string;
  finished: boolean;
}

export function useSummaryAnalytics() {
  const analytics = useRef<RunAnalytics | null>(null);

  const finishAnalytics = useCallback((gen: number, outcome: 'ok' | 'fallback' | null, reason?: string) => {
    const a = analytics.current;
    if (!a || a.finished || a.generation !== gen) return;
    a.finished = true;
    const seconds = (Date.now() - a.startedAt) / 1000;
    void Analytics.trackSummaryGenerationCompleted(
      a.provider,
      a.model,
      outcome !== null,
      seconds,
      outcome === 'ok' ? undefined : (reason ?? outcome ?? undefined),
    );
  }, []);

  // A run that is replaced before it ended is reported as cancelled.
  const endUnfinished = useCallback(() => {
    const previous = analytics.current;
    if (previous && !previous.finished) finishAnalytics(previous.generation, null, 'cancelled');
  }, [finishAnalytics]);

  const beginAnalytics = useCallback((gen: number, provider: string, model: string) => {
    analytics.current = { generation: gen, startedAt: Date.now(), provider, model, finished: false };
  }, []);

  return { finishAnalytics, endUnfinished, beginAnalytics };
}
