// The saved transcript of one meeting: search over every page, line and speaker corrections, voice
// suggestions and the recording player. Every correction is a core command; the page hears about it
// through `speaker-overrides-changed`.
import { Copy, FolderOpen, Search, Sparkles, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { RecordingPlayer, type SeekRequest } from '@/components/meeting/RecordingPlayer';
import { ReassignSpeakerDialog } from '@/components/meeting/ReassignSpeakerDialog';
import { TranscriptView, type DisplaySegment } from '@/components/transcript/TranscriptView';
import { Button } from '@/components/ui/button';
import { SpeakerMemoryContext, type SpeakerMemoryContextValue } from '@/contexts/SpeakerMemoryContext';
import Analytics from '@/lib/analytics';
import { availableSpeakers, sameSpeakerRun } from '@/lib/speakerCorrections';
import { filterSegmentsByQuery, shouldLoadMoreForSearch } from '@/lib/transcriptSearch';
import {
  answerSpeakerSuggestion,
  forgetPerson,
  listPeople,
  listSpeakerSuggestions,
  type KnownPerson,
  type SpeakerSuggestion,
} from '@/services/speakerMemoryService';
import { SPEAKER_OVERRIDES_CHANGED_EVENT, transcriptEditService } from '@/services/transcriptEditService';
import { counted } from '@/lib/utils';

export const SEARCH_LOAD_RETRY_MS = 250;

export interface TranscriptPanelProps {
  meetingId: string | null;
  folderPath?: string | null;
  segments: DisplaySegment[];
  totalCount?: number;
  hasMore?: boolean;
  isLoadingMore?: boolean;
  onLoadMore?: () => void;
  seekRequest?: SeekRequest | null;
  onSeek: (seconds: number) => void;
  refetchTranscripts: () => Promise<unknown> | unknown;
  // Reads one line again after its wording was corrected; without it the whole transcript is.
  refreshTranscriptLine?: (lineId: string) => Promise<unknown> | unknown;
  onCopyTranscript?: () => void;
  onOpenFolder?: () => void;
  retranscriptionEnabled?: boolean;
  onEnhance?: () => void;
  isRecording?: boolean;
  // The Deep view shows upgraded text, which must never be saved as the line's own.
  isDeepActive?: boolean;
  // Slots of the page: the Deep bar, speaker identification and the summary context box.
  toolbar?: ReactNode;
  footer?: ReactNode;
  // The search the panel opens with (the text a library search matched).
  initialQuery?: string;
}

export function TranscriptPanel({
  meetingId,
  folderPath,
  segments,
  totalCount,
  hasMore = false,
  isLoadingMore = false,
  onLoadMore,
  seekRequest,
  onSeek,
  refetchTranscripts,
  refreshTranscriptLine,
  onCopyTranscript,
  onOpenFolder,
  retranscriptionEnabled = false,
  onEnhance,
  isRecording = false,
  isDeepActive = false,
  toolbar,
  footer,
  initialQuery = '',
}: TranscriptPanelProps) {
  const [query, setQuery] = useState(initialQuery);
  const [names, setNames] = useState<Record<string, string>>({});
  const [keys, setKeys] = useState<string[]>([]);
  const [speakersLoaded, setSpeakersLoaded] = useState(false);
  const [speakersFailed, setSpeakersFailed] = useState(false);
  const [suggestions, setSuggestions] = useState<SpeakerSuggestion[]>([]);
  const [people, setPeople] = useState<KnownPerson[]>([]);
  const [reassigning, setReassigning] = useState<string | null>(null);
  const speakerSeq = useRef(0);
  const suggestionSeq = useRef(0);
  const meetingRef = useRef(meetingId);
  meetingRef.current = meetingId;

  const loadSpeakers = useCallback(async () => {
    if (!meetingId) return;
    const seq = ++speakerSeq.current;
    try {
      const [nameRecords, keyList] = await Promise.all([
        transcriptEditService.listNames(meetingId),
        transcriptEditService.listKeys(meetingId),
      ]);
      if (seq !== speakerSeq.current || meetingRef.current !== meetingId) return;
      const map: Record<string, string> = {};
      for (const r of Array.isArray(nameRecords) ? nameRecords : []) map[r.speaker] = r.display_name;
      setNames(map);
      setKeys(Array.isArray(keyList) ? keyList : []);
      setSpeakersLoaded(true);
      setSpeakersFailed(false);
    } catch (error) {
      if (seq !== speakerSeq.current || meetingRef.current !== meetingId) return;
      console.error('[TranscriptPanel] loading speaker identities failed', error);
      setSpeakersLoaded(false);
      setSpeakersFailed(true);
    }
  }, [meetingId]);

  const loadSuggestions = useCallback(async () => {
    if (!meetingId) return;
    const seq = ++suggestionSeq.current;
    try {
      const [list, known] = await Promise.all([listSpeakerSuggestions(meetingId), listPeople()]);
      if (seq !== suggestionSeq.current || meetingRef.current !== meetingId) return;
      setSuggestions(Array.isArray(list) ? list : []);
      setPeople(Array.isArray(known) ? known : []);
    } catch (error) {
      if (seq !== suggestionSeq.current || meetingRef.current !== meetingId) return;
      console.warn('[TranscriptPanel] loading voice suggestions failed', error);
      setSuggestions([]);
    }
  }, [meetingId]);

  useEffect(() => {
    setNames({});
    setKeys([]);
    setSpeakersLoaded(false);
    setSpeakersFailed(false);
    setSuggestions([]);
    setPeople([]);
    setReassigning(null);
    void loadSpeakers();
    void loadSuggestions();
    const reload = () => {
      void loadSpeakers();
      void loadSuggestions();
    };
    window.addEventListener(SPEAKER_OVERRIDES_CHANGED_EVENT, reload);
    return () => window.removeEventListener(SPEAKER_OVERRIDES_CHANGED_EVENT, reload);
  }, [loadSpeakers, loadSuggestions]);

  const searching = query.trim() !== '';
  const matches = useMemo(() => filterSegmentsByQuery(segments, query), [segments, query]);

  // A search loads the whole meeting, page by page. The page may pass over an ask that comes too
  // soon after the last page, so an ask that starts no load is repeated shortly.
  const [askAgain, setAskAgain] = useState(0);
  useEffect(() => {
    if (!shouldLoadMoreForSearch({ query, hasMore, isLoadingMore })) return undefined;
    onLoadMore?.();
    const timer = setTimeout(() => setAskAgain((n) => n + 1), SEARCH_LOAD_RETRY_MS);
    return () => clearTimeout(timer);
  }, [query, hasMore, isLoadingMore, segments.length, onLoadMore, askAgain]);

  const memory = useMemo<SpeakerMemoryContextValue | null>(() => {
    if (!meetingId) return null;
    return {
      suggestions,
      people,
      accept: async (s) => {
        setSuggestions((list) => list.filter((x) => x.speaker !== s.speaker));
        await transcriptEditService.setSpeakerName(meetingId, s.speaker, s.display_name);
        await loadSpeakers();
      },
      answer: async (s, verdict) => {
        setSuggestions((list) => list.filter((x) => x.speaker !== s.speaker));
        await answerSpeakerSuggestion(meetingId, s, verdict);
        await loadSuggestions();
      },
      forget: async (p) => {
        await forgetPerson(p.id);
        await loadSuggestions();
      },
    };
  }, [meetingId, suggestions, people, loadSpeakers, loadSuggestions]);

  const canEdit = !isRecording && meetingId !== null;
  const onEditText =
    canEdit && !isDeepActive
      ? async (id: string, text: string) => {
          await transcriptEditService.setText(meetingId, id, text);
          await (refreshTranscriptLine ? refreshTranscriptLine(id) : refetchTranscripts());
        }
      : undefined;
  const onHideSegment = canEdit
    ? async (id: string) => {
        await transcriptEditService.hide(meetingId, id);
        await refetchTranscripts();
      }
    : undefined;
  const onRenameSpeaker = canEdit
    ? async (key: string, name: string) => {
        await transcriptEditService.setSpeakerName(meetingId, key, name);
        await loadSpeakers();
      }
    : undefined;
  const onReassignSpeaker = canEdit && speakersLoaded ? (id: string) => setReassigning(id) : undefined;

  const available = useMemo(() => availableSpeakers(keys, names), [keys, names]);
  const candidates = useMemo(() => (reassigning ? sameSpeakerRun(segments, reassigning) : []), [segments, reassigning]);

  const total = totalCount ?? segments.length;
  const loaded = segments.length;
  const allLoaded = !hasMore && loaded >= total;
  const status = searching
    ? `${matches.length} of ${counted(loaded, 'loaded transcript segment')} match`
    : counted(total, 'transcript segment');

  return (
    <section className="@container flex h-full min-h-0 flex-col" aria-label="Transcript">
      <header className="flex flex-col gap-1.5 border-b px-4 py-2">
        {/* The actions share the search field's row, so the lines keep the pane's height; in a pane
            narrower than 32rem their labels give way to the icons. */}
        <div className="min-w-0">
          <p className="qv-label text-xs uppercase tracking-wide text-muted-foreground">01 / Source material</p>
          <h2 className="text-lg font-semibold">Transcript</h2>
          {/* One line in a narrow pane; the whole note is its tooltip. */}
          <p
            className="truncate text-xs text-muted-foreground"
            title={`${total} ${total === 1 ? 'segment' : 'segments'} · original speech recognition output`}
          >
            {`${total} ${total === 1 ? 'segment' : 'segments'} · original speech recognition output`}
          </p>
        </div>
        <div className="flex items-center gap-1">
          <div className="flex min-w-0 flex-1 items-center gap-2 rounded-md border px-2">
            <Search className="size-4 text-muted-foreground" aria-hidden="true" />
            {/* A text field: the browser's own clear button of a search field would double ours. */}
            <input
              type="text"
              role="searchbox"
              className="h-8 min-w-0 flex-1 bg-transparent text-sm outline-none"
              placeholder={allLoaded ? 'Search this transcript' : 'Search loaded transcript segments'}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            {query && (
              <button type="button" aria-label="Clear transcript search" onClick={() => setQuery('')}>
                <X className="size-4" aria-hidden="true" />
              </button>
            )}
          </div>
          <div role="group" aria-label="Transcript actions" className="flex shrink-0 gap-1">
            <Button
              size="sm"
              variant="outline"
              className="px-2 @min-lg:px-3"
              disabled={total === 0}
              title={total === 0 ? 'No transcript available' : 'Copy the full transcript'}
              onClick={() => {
                void Analytics.trackButtonClick('copy_transcript', 'meeting_details');
                onCopyTranscript?.();
              }}
            >
              <Copy className="size-4" aria-hidden="true" />
              <span className="@max-lg:sr-only">Copy all</span>
            </Button>
            <Button
              size="sm"
              variant="outline"
              className="px-2 @min-lg:px-3"
              aria-label="Open meeting audio folder"
              title="Open the folder containing this meeting's recording and transcript files"
              onClick={() => {
                void Analytics.trackButtonClick('open_recording_folder', 'meeting_details');
                onOpenFolder?.();
              }}
            >
              <FolderOpen className="size-4" aria-hidden="true" />
              <span className="@max-lg:sr-only">Audio folder</span>
            </Button>
            {retranscriptionEnabled && meetingId && folderPath && (
              <Button
                size="sm"
                variant="outline"
                className="px-2 @min-lg:px-3"
                title="Retranscribe to enhance your recorded audio"
                onClick={() => {
                  void Analytics.trackButtonClick('enhance_transcript', 'meeting_details');
                  onEnhance?.();
                }}
              >
                <Sparkles className="size-4" aria-hidden="true" />
                <span className="@max-lg:sr-only">Enhance</span>
              </Button>
            )}
          </div>
        </div>
        <p role="status" className="sr-only">
          {status}
        </p>
        {!allLoaded && (
          <p className="text-xs text-muted-foreground">
            {`Loading the rest of the meeting to search it… (${loaded} lines so far)`}
          </p>
        )}
        {speakersFailed && (
          <p className="text-xs text-destructive">
            Could not load speaker identities.{' '}
            <button type="button" className="underline" onClick={() => void loadSpeakers()}>
              Retry speaker correction
            </button>
          </p>
        )}
        {toolbar}
      </header>
      {meetingId && <RecordingPlayer key={meetingId} meetingId={meetingId} seekRequest={seekRequest} />}
      {/* The lines keep at least close to half the pane in a short window; what follows them (speaker
          identification) is reached by scrolling the pane. */}
      <div className="min-h-[max(10rem,45%)] flex-1">
        {searching && matches.length === 0 ? (
          <div className="p-6 text-center text-sm">
            <p>No matching transcript segments</p>
            <p className="text-muted-foreground">Try a different word or clear the search.</p>
          </div>
        ) : (
          <SpeakerMemoryContext.Provider value={memory}>
            <TranscriptView
              segments={matches}
              showConfidence
              disableAutoScroll
              hasMore={searching ? false : hasMore}
              isLoadingMore={searching ? false : isLoadingMore}
              totalCount={searching ? matches.length : total}
              loadedCount={searching ? matches.length : loaded}
              onLoadMore={searching ? undefined : onLoadMore}
              speakerNames={names}
              highlight={searching ? query : undefined}
              onSeekRecording={onSeek}
              onEditText={onEditText}
              onHideSegment={onHideSegment}
              onRenameSpeaker={onRenameSpeaker}
              onReassignSpeaker={onReassignSpeaker}
            />
          </SpeakerMemoryContext.Provider>
        )}
      </div>
      <SpeakerMemoryContext.Provider value={memory}>{footer}</SpeakerMemoryContext.Provider>
      {meetingId && (
        <ReassignSpeakerDialog
          meetingId={meetingId}
          segmentId={reassigning}
          candidates={candidates}
          available={available}
          speakerNames={names}
          onClose={() => setReassigning(null)}
          onDone={refetchTranscripts}
        />
      )}
    </section>
  );
}
