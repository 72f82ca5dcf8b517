// The Deep reading of one saved meeting: its lines beside the live text, the run and its progress.
// A version counter (advanced by every start, clear and progress event) tells a load answer that
// arrives after the state moved on to load again instead of overwriting newer lines.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  deepTranscriptService,
  DUVO_PLUS_ENGINE,
  type DeepTier,
  type DeepTranscriptRun,
} from '@/services/deepTranscriptService';

export const DEEP_UPGRADE_MARK_MS = 2500;
export const PLUS_CONSENT_REQUIRED = 'Confirm sending this meeting before starting Duvo+.';
const OVERRIDES_CHANGED = 'speaker-overrides-changed';

const textOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export interface DeepTranscript {
  lines: Map<string, string>;
  upgraded: Set<string>;
  run: DeepTranscriptRun | null;
  secondsLeft: number | null;
  running: boolean;
  error: string | null;
  plusReady: boolean;
  engine: string | null;
  version: number;
  starting: boolean;
  start: (tier?: DeepTier, consent?: boolean) => Promise<void>;
  cancel: () => Promise<void>;
  clear: () => Promise<boolean>;
}

export function useDeepTranscript(meetingId: string | null): DeepTranscript {
  const [lines, setLines] = useState<Map<string, string>>(() => new Map());
  const [upgraded, setUpgraded] = useState<Set<string>>(() => new Set());
  const [run, setRun] = useState<DeepTranscriptRun | null>(null);
  const [secondsLeft, setSecondsLeft] = useState<number | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [plusReady, setPlusReady] = useState(false);
  const [engine, setEngine] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const [starting, setStarting] = useState(false);

  const versionRef = useRef(0);
  const engineRef = useRef<string | null>(null);
  const meetingRef = useRef(meetingId);
  meetingRef.current = meetingId;
  const runningRef = useRef(false);
  const startingRef = useRef(false);
  const runRef = useRef<DeepTranscriptRun | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const advance = useCallback(() => {
    versionRef.current += 1;
    setVersion(versionRef.current);
  }, []);
  const setEngineBoth = (e: string | null) => {
    engineRef.current = e;
    setEngine(e);
  };
  const setRunningBoth = (r: boolean) => {
    runningRef.current = r;
    setRunning(r);
  };
  const setRunBoth = (r: DeepTranscriptRun | null) => {
    runRef.current = r;
    setRun(r);
  };

  // Loads the stored state. `initial` takes the answer's engine as the lines' engine; a later load
  // replaces the lines only when they belong to the current engine.
  const load = useCallback(async (id: string, initial: boolean): Promise<void> => {
    const asked = versionRef.current;
    let state;
    try {
      state = await deepTranscriptService.get(id);
    } catch (e) {
      console.warn('Deep transcript state unavailable:', e);
      return;
    }
    if (meetingRef.current !== id) return;
    if (versionRef.current !== asked) return load(id, initial);
    const answerEngine = state?.run?.engine ?? null;
    if (!initial && answerEngine !== engineRef.current) return;
    setEngineBoth(answerEngine);
    const map = new Map<string, string>();
    for (const l of state?.lines ?? []) map.set(l.transcript_id, l.deep_text);
    setLines(map);
    setRunBoth(state?.run ?? null);
    setRunningBoth(state?.running === true);
    setError(state?.run?.error ?? null);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    setLines(new Map());
    setUpgraded(new Set());
    setRunBoth(null);
    setSecondsLeft(null);
    setRunningBoth(false);
    setError(null);
    setPlusReady(false);
    setEngineBoth(null);
    startingRef.current = false;
    setStarting(false);
    advance();
    if (!meetingId) return;
    let live = true;
    deepTranscriptService
      .plusReady()
      .then((ready) => live && setPlusReady(ready === true))
      .catch(() => live && setPlusReady(false));
    void load(meetingId, true);

    const reload = () => void load(meetingId, false);
    window.addEventListener(OVERRIDES_CHANGED, reload);
    const off = deepTranscriptService.onProgress((p) => {
      if (!live || p?.meeting_id !== meetingId) return;
      advance();
      const changedEngine = p.engine !== engineRef.current;
      setEngineBoth(p.engine);
      setRunBoth({
        meeting_id: p.meeting_id,
        engine: p.engine,
        status: p.status,
        covered_seconds: p.covered_seconds,
        total_seconds: p.total_seconds,
        error: p.error,
      });
      setSecondsLeft(p.seconds_left ?? null);
      setRunningBoth(p.status === 'running');
      setError(p.error ?? null);
      const updated = Array.isArray(p.updated) ? p.updated : [];
      setLines((old) => {
        const next = new Map(changedEngine ? [] : old);
        for (const l of updated) next.set(l.transcript_id, l.deep_text);
        return next;
      });
      const ids = updated.map((l) => l.transcript_id);
      setUpgraded((old) => {
        const next = new Set(changedEngine ? [] : old);
        for (const id of ids) next.add(id);
        return next;
      });
      if (ids.length > 0) {
        const timer = setTimeout(() => {
          pending.delete(timer);
          setUpgraded((old) => {
            const next = new Set(old);
            for (const id of ids) next.delete(id);
            return next;
          });
        }, DEEP_UPGRADE_MARK_MS);
        pending.add(timer);
      }
    });
    return () => {
      live = false;
      window.removeEventListener(OVERRIDES_CHANGED, reload);
      void off.then((f) => f());
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, [meetingId, load, advance]);

  const start = useCallback(
    async (tier?: DeepTier, consent = false) => {
      const id = meetingRef.current;
      if (!id || runningRef.current || startingRef.current) return;
      const chosen: DeepTier = tier ?? (runRef.current?.engine === DUVO_PLUS_ENGINE ? 'plus' : 'deep');
      if (chosen === 'plus' && !consent) {
        setError(PLUS_CONSENT_REQUIRED);
        return;
      }
      startingRef.current = true;
      setStarting(true);
      advance();
      setError(null);
      setRunningBoth(true);
      try {
        await deepTranscriptService.start(id, chosen, consent);
      } catch (e) {
        if (meetingRef.current === id) {
          setRunningBoth(false);
          setError(textOf(e));
        }
      } finally {
        startingRef.current = false;
        setStarting(false);
      }
    },
    [advance],
  );

  const cancel = useCallback(async () => {
    try {
      await deepTranscriptService.cancel();
    } catch (e) {
      setError(textOf(e));
    }
  }, []);

  const clear = useCallback(async () => {
    const id = meetingRef.current;
    if (!id) return false;
    try {
      await deepTranscriptService.clear(id);
    } catch (e) {
      setError(textOf(e));
      return false;
    }
    setLines(new Map());
    setUpgraded(new Set());
    setRunBoth(null);
    setSecondsLeft(null);
    setEngineBoth(null);
    setError(null);
    advance();
    return true;
  }, [advance]);

  return { lines, upgraded, run, secondsLeft, running, error, plusReady, engine, version, starting, start, cancel, clear };
}
