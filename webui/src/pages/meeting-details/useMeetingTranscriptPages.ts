// Page-by-page loading of a saved meeting's transcript. A generation counter drops every answer that
// belongs to an earlier load or to another meeting.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  meetingDetailsService,
  type MeetingMetadata,
  type MeetingTranscript,
} from '@/services/meetingDetailsService';

export const TRANSCRIPT_PAGE_SIZE = 100;
export const LOAD_MORE_GAP_MS = 100;

export interface TranscriptPages {
  metadata: MeetingMetadata | null;
  transcripts: MeetingTranscript[];
  totalCount: number;
  hasMore: boolean;
  isLoading: boolean;
  isLoadingMore: boolean;
  error: string | null;
  loadMore: () => void;
  refetch: () => Promise<void>;
}

const startOf = (t: MeetingTranscript) => t.audio_start_time ?? 0;

export function mergeTranscriptPage(current: MeetingTranscript[], page: MeetingTranscript[]): MeetingTranscript[] {
  const known = new Set(current.map((t) => t.id));
  const merged = [...current, ...page.filter((t) => !known.has(t.id))];
  return merged.sort((a, b) => startOf(a) - startOf(b));
}

export function useMeetingTranscriptPages(meetingId: string | null): TranscriptPages {
  const [metadata, setMetadata] = useState<MeetingMetadata | null>(null);
  const [transcripts, setTranscripts] = useState<MeetingTranscript[]>([]);
  const [totalCount, setTotalCount] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [isLoading, setIsLoading] = useState(meetingId !== null);
  const [isLoadingMore, setIsLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const generation = useRef(0);
  const currentId = useRef(meetingId);
  const offset = useRef(0);
  const more = useRef(false);
  const initialRunning = useRef(false);
  const moreRunning = useRef(false);
  const lastMoreAt = useRef(-Infinity);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  currentId.current = meetingId;

  const load = useCallback(async () => {
    const gen = ++generation.current;
    const id = meetingId;
    const current = () => gen === generation.current && id === currentId.current;
    setMetadata(null);
    setTranscripts([]);
    setTotalCount(0);
    setHasMore(false);
    setError(null);
    setIsLoadingMore(false);
    offset.current = 0;
    more.current = false;
    moreRunning.current = false;
    if (!id) {
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    initialRunning.current = true;
    try {
      let meta: MeetingMetadata;
      try {
        meta = await meetingDetailsService.getMetadata(id);
      } catch (e) {
        if (current()) {
          console.error('Failed to load meeting metadata:', e);
          setError('Failed to load meeting details');
        }
        return;
      }
      if (!current()) return;
      setMetadata(meta);
      try {
        const page = await meetingDetailsService.getTranscripts(id, TRANSCRIPT_PAGE_SIZE, 0);
        if (!current()) return;
        const records = Array.isArray(page?.transcripts) ? page.transcripts : [];
        setTranscripts(records);
        setTotalCount(page?.total_count ?? records.length);
        setHasMore(Boolean(page?.has_more));
        more.current = Boolean(page?.has_more);
        offset.current = records.length;
      } catch (e) {
        if (current()) {
          console.error('Failed to load transcripts:', e);
          setError('Failed to load transcripts');
        }
      }
    } finally {
      if (current()) {
        initialRunning.current = false;
        setIsLoading(false);
      }
    }
  }, [meetingId]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () => () => {
      if (retry.current !== null) clearTimeout(retry.current);
    },
    [],
  );

  const loadMore = useCallback(function next() {
    const id = currentId.current;
    const now = Date.now();
    const wait = LOAD_MORE_GAP_MS - (now - lastMoreAt.current);
    if (wait > 0) {
      // Too soon after the last page: the ask is kept for when the gap has passed. A view that asked
      // waits for the answer, so a dropped ask would leave it at the bottom with lines still unshown.
      if (retry.current === null && more.current)
        retry.current = setTimeout(() => {
          retry.current = null;
          next();
        }, wait);
      return;
    }
    if (moreRunning.current || !more.current || !id || initialRunning.current) return;
    lastMoreAt.current = now;
    moreRunning.current = true;
    setIsLoadingMore(true);
    const gen = generation.current;
    const current = () => gen === generation.current && id === currentId.current;
    void (async () => {
      try {
        const page = await meetingDetailsService.getTranscripts(id, TRANSCRIPT_PAGE_SIZE, offset.current);
        if (!current()) return;
        const records = Array.isArray(page?.transcripts) ? page.transcripts : [];
        offset.current += records.length;
        more.current = Boolean(page?.has_more);
        setTranscripts((list) => mergeTranscriptPage(list, records));
        setHasMore(more.current);
        if (typeof page?.total_count === 'number') setTotalCount(page.total_count);
      } catch (e) {
        if (current()) {
          console.error('Failed to load more transcripts:', e);
          setError('Failed to load transcripts');
        }
      } finally {
        if (current()) {
          moreRunning.current = false;
          setIsLoadingMore(false);
        }
      }
    })();
  }, []);

  return { metadata, transcripts, totalCount, hasMore, isLoading, isLoadingMore, error, loadMore, refetch: load };
}
