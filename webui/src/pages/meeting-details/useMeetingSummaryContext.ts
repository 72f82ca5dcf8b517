// The meeting's summary context: loaded from the core, every edit written back in order. The chain
// of saves of a meeting lives outside the page, so a save started before leaving still completes and
// its failure (with the unsaved text) is shown when the meeting is opened again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { meetingDetailsService } from '@/services/meetingDetailsService';

export const SUMMARY_CONTEXT_LIMIT = 12000;
export const CONTEXT_NOT_LOADED = 'Wait for this meeting’s context to load.';

interface PendingSave {
  value: string;
  op: Promise<void>;
  error: string | null;
  saving: boolean;
}

// Meeting id → the latest save of that meeting, chained after the ones before it.
const pendingSaves = new Map<string, PendingSave>();

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface SummaryContextState {
  meetingId: string;
  value: string;
  loading: boolean;
  saving: boolean;
  error: string | null;
}

export interface SummaryContextStore extends SummaryContextState {
  change: (value: string) => void;
  flush: () => Promise<string>;
  retry: () => void;
}

function isUnsettled(meetingId: string): { dirty: boolean; saving: boolean } {
  const entry = pendingSaves.get(meetingId);
  return { saving: Boolean(entry?.saving), dirty: Boolean(entry && !entry.saving && entry.error) };
}

export function useMeetingSummaryContext(meetingId: string): SummaryContextStore {
  const [state, setState] = useState<SummaryContextState>({
    meetingId,
    value: '',
    loading: true,
    saving: false,
    error: null,
  });
  const stateRef = useRef(state);
  stateRef.current = state;
  const currentId = useRef(meetingId);
  currentId.current = meetingId;
  const loadSeq = useRef(0);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    const id = meetingId;
    const current = () => seq === loadSeq.current && id === currentId.current;
    setState({ meetingId: id, value: '', loading: true, saving: false, error: null });
    // A save still running for this meeting decides what is shown.
    for (let entry = pendingSaves.get(id); entry; entry = pendingSaves.get(id)) {
      await entry.op;
      if (pendingSaves.get(id) !== entry) continue;
      if (entry.error) {
        if (current()) setState({ meetingId: id, value: entry.value, loading: false, saving: false, error: entry.error });
        return;
      }
      pendingSaves.delete(id);
    }
    try {
      const text = await meetingDetailsService.getSummaryContext(id);
      if (current()) setState({ meetingId: id, value: text ?? '', loading: false, saving: false, error: null });
    } catch (error) {
      if (current()) {
        setState({
          meetingId: id,
          value: '',
          loading: false,
          saving: false,
          error: `Context could not be loaded: ${errorText(error)}`,
        });
      }
    }
  }, [meetingId]);

  useEffect(() => {
    void load();
  }, [load]);

  const save = useCallback((id: string, value: string) => {
    const previous = pendingSaves.get(id)?.op ?? Promise.resolve();
    const entry: PendingSave = { value, op: Promise.resolve(), error: null, saving: true };
    entry.op = previous
      .then(() => meetingDetailsService.saveSummaryContext(id, value))
      .then(
        () => {
          entry.error = null;
        },
        (error: unknown) => {
          entry.error = `Context was not saved: ${errorText(error)}`;
        },
      )
      .finally(() => {
        entry.saving = false;
        if (pendingSaves.get(id) === entry && id === currentId.current) {
          setState((s) => (s.meetingId === id ? { ...s, saving: false, error: entry.error } : s));
        }
      });
    pendingSaves.set(id, entry);
    setState((s) => ({ ...s, value, saving: true, error: null }));
  }, []);

  const change = useCallback(
    (value: string) => {
      const s = stateRef.current;
      if (s.loading || s.meetingId !== meetingId) return;
      save(meetingId, value);
    },
    [meetingId, save],
  );

  const flush = useCallback(async (): Promise<string> => {
    const s = stateRef.current;
    if (s.loading || s.meetingId !== meetingId) throw new Error(CONTEXT_NOT_LOADED);
    for (let entry = pendingSaves.get(meetingId); entry; entry = pendingSaves.get(meetingId)) {
      await entry.op;
      if (pendingSaves.get(meetingId) !== entry) continue;
      if (entry.error) throw new Error(entry.error);
      return entry.value;
    }
    if (stateRef.current.error) throw new Error(stateRef.current.error);
    return stateRef.current.value;
  }, [meetingId]);

  const retry = useCallback(() => {
    const entry = pendingSaves.get(meetingId);
    if (entry && !entry.saving && entry.error) save(meetingId, entry.value);
    else void load();
  }, [meetingId, save, load]);

  useEffect(() => {
    const off = unsavedChangesGuard.registerUnsavedState(() => isUnsettled(meetingId));
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      const u = isUnsettled(meetingId);
      if (!u.dirty && !u.saving) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => {
      off();
      window.removeEventListener('beforeunload', onBeforeUnload);
    };
  }, [meetingId]);

  const loading = state.loading || state.meetingId !== meetingId;
  return { ...state, meetingId, loading, change, flush, retry };
}

// Tests start from an empty chain.
export function resetSummaryContextSaves(): void {
  pendingSaves.clear();
}
