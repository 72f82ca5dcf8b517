// The frame of one loaded meeting: header, the publication disclosure, the split workspace, the
// navigation guard, "Copy all" and the meeting folder.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { toast } from 'sonner';
import { CrmConnectorPanel } from '@/components/crm/CrmConnectorPanel';
import { focusFirst, useSkipLinks, type SkipLink } from '@/components/layout/SkipLinks';
import { TranscriptPanel } from '@/components/meeting/TranscriptPanel';
import { useMeetingSecondPass } from '@/components/secondpass/useMeetingSecondPass';
import { useSidebar } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { copyWhenReady } from '@/lib/clipboard';
import { focusIsLost, moveFocus } from '@/lib/focus';
import { hasVisibleSummaryContent } from '@/lib/summaryContent';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import {
  meetingDetailsService,
  type MeetingMetadata,
  type MeetingTranscript,
} from '@/services/meetingDetailsService';
import type { SummaryUpdate } from '@/services/summaryService';
import { MeetingSplitView, type MeetingTab } from '@/pages/meeting-details/MeetingSplitView';
import { SummaryContextBox } from '@/pages/meeting-details/SummaryContextBox';
import { SummaryPanel } from '@/pages/meeting-details/SummaryPanel';
import type { DisplaySegment } from '@/components/transcript/TranscriptView';
import { copyAllText, toDisplaySegment, wordCount } from '@/pages/meeting-details/transcriptText';
import type { TranscriptPages } from '@/pages/meeting-details/useMeetingTranscriptPages';
import { useMeetingSummaryContext } from '@/pages/meeting-details/useMeetingSummaryContext';
import { useNavigationGuard } from '@/pages/meeting-details/useNavigationGuard';
import { usePageTitle } from '@/hooks/usePageTitle';

// A record's display segment is made once: a page that arrives converts only its own lines, and
// what is kept per segment (the search's lower-cased text) stays valid for the lines before it.
const displayed = new WeakMap<MeetingTranscript, DisplaySegment>();
function displayOf(record: MeetingTranscript): DisplaySegment {
  let segment = displayed.get(record);
  if (!segment) {
    segment = toDisplaySegment(record);
    displayed.set(record, segment);
  }
  return segment;
}

export interface MeetingWithTranscripts extends Omit<MeetingMetadata, 'folder_path'> {
  folder_path: string | null;
  transcripts: MeetingTranscript[];
}

export interface SeekRequest {
  meetingId: string;
  seconds: number;
  requestId: number;
}

export interface PageContentProps {
  meeting: MeetingWithTranscripts;
  summaryRecord: SummaryUpdate | null;
  summaryData: Record<string, unknown> | null;
  autoGenerate: boolean;
  clearAutoGenerate: () => void;
  paging: TranscriptPages;
}

// Made once: building a date format is costlier than the page's whole header.
let createdFormat: Intl.DateTimeFormat | null = null;
function formatCreated(created: string): string | null {
  const date = new Date(created);
  if (Number.isNaN(date.getTime())) return null;
  createdFormat ??= new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
  return createdFormat.format(date);
}

export function PageContent({ meeting, summaryRecord, summaryData, autoGenerate, clearAutoGenerate, paging }: PageContentProps) {
  // Opened from a library search result: the transcript starts searched for what matched.
  const [params] = useSearchParams();
  const match = params.get('match') ?? '';
  const { setCurrentMeeting, setMeetings, refetchMeetings, meetings } = useSidebar();
  const [title, setTitle] = useState(meeting.title || '+ New Call');
  usePageTitle(title);
  // Arriving with no control focused (after Stop in the dock, whose buttons are gone), the page's
  // heading takes the focus, so the next Tab goes on from the top of this meeting.
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focusIsLost()) moveFocus(headingRef.current);
  }, []);
  // A rename elsewhere (the sidebar's) reaches the header through the sidebar's list; the list's
  // first word on this meeting is older than the page's own, so only its changes are taken.
  const listedTitle = meetings.find((m) => m.id === meeting.id)?.title;
  const seenListedTitle = useRef(listedTitle);
  useEffect(() => {
    if (listedTitle === seenListedTitle.current) return;
    const first = seenListedTitle.current === undefined;
    seenListedTitle.current = listedTitle;
    if (!first && listedTitle) setTitle(listedTitle);
  }, [listedTitle]);
  const [activeTab, setActiveTab] = useState<MeetingTab>('transcript');
  // The publication panel reads the connector's state when the disclosure is first opened.
  const [publishOpened, setPublishOpened] = useState(false);
  const [seekRequest, setSeekRequest] = useState<SeekRequest | null>(null);
  const seekCounter = useRef(0);
  const userChoseTab = useRef(false);
  const switchedToSummary = useRef(false);

  // The report editing state: the shown report, and whether it holds unsaved or saving edits.
  const [summaryDirty, setSummaryDirty] = useState(false);
  const [summarySaving, setSummarySaving] = useState(false);
  const editState = useRef({ dirty: false, saving: false });
  editState.current = { dirty: summaryDirty, saving: summarySaving };
  useEffect(() => unsavedChangesGuard.registerUnsavedState(() => editState.current), []);
  const isUnsaved = useCallback(() => unsavedChangesGuard.hasUnsavedChanges(), []);
  useNavigationGuard(isUnsaved);

  const context = useMeetingSummaryContext(meeting.id);

  useEffect(() => {
    void Analytics.trackPageView('meeting_details');
  }, []);

  const chooseTab = (tab: MeetingTab) => {
    userChoseTab.current = true;
    setActiveTab(tab);
  };
  // The page's places come first in the window's tab order; in a narrow window a place's tab is
  // chosen first.
  const skipLinks = useMemo<SkipLink[]>(() => {
    const goTo = (tab: MeetingTab, ...selectors: string[]) => {
      userChoseTab.current = true;
      setActiveTab(tab);
      focusFirst(...selectors);
    };
    return [
      {
        label: 'Skip to transcript',
        go: () => goTo('transcript', '.qv-transcript-pane [role="grid"] [role="gridcell"][tabindex="0"]', '.qv-transcript-pane'),
      },
      { label: 'Skip to summary', go: () => goTo('summary', '.qv-summary-pane') },
      {
        label: 'Skip to player',
        go: () =>
          goTo(
            'transcript',
            '.qv-player button[aria-label="Play recording"]',
            '.qv-player button[aria-label="Pause playback"]',
            '.qv-player',
          ),
      },
    ];
  }, []);
  useSkipLinks(skipLinks);
  const showSummaryTabOnce = useCallback(() => {
    if (switchedToSummary.current || userChoseTab.current) return;
    switchedToSummary.current = true;
    setActiveTab('summary');
  }, []);
  useEffect(() => {
    if (summaryData) showSummaryTabOnce();
  }, [summaryData, showSummaryTabOnce]);

  const seek = useCallback(
    (seconds: number) => {
      if (!Number.isFinite(seconds) || seconds < 0) return;
      seekCounter.current += 1;
      setSeekRequest({ meetingId: meeting.id, seconds, requestId: seekCounter.current });
      setActiveTab('transcript');
    },
    [meeting.id],
  );

  const applyTitle = useCallback(
    (name: string) => {
      setTitle(name);
      setMeetings((list) => list.map((m) => (m.id === meeting.id ? { id: m.id, title: name } : m)));
      setCurrentMeeting({ id: meeting.id, title: name });
      void refetchMeetings();
    },
    [meeting.id, setMeetings, setCurrentMeeting, refetchMeetings],
  );

  const copyTranscript = async () => {
    // The clipboard write starts within the click; the text follows once the core has sent it.
    const fetched = (async (): Promise<{ text: string; records: MeetingTranscript[] } | null> => {
      let records: MeetingTranscript[] = [];
      try {
        const first = await meetingDetailsService.getTranscripts(meeting.id, 1, 0);
        const total = first?.total_count ?? 0;
        if (total > 0) records = (await meetingDetailsService.getTranscripts(meeting.id, total, 0))?.transcripts ?? [];
      } catch (error) {
        console.error('Failed to fetch transcripts for copying:', error);
        toast.error('Failed to fetch transcripts for copying');
        records = [];
      }
      if (records.length === 0) {
        toast.error('No transcripts available to copy');
        return null;
      }
      return { text: copyAllText({ ...meeting, title }, records), records };
    })();
    if (!(await copyWhenReady(fetched.then((f) => f?.text ?? null)))) return;
    const records = (await fetched)!.records;
    toast.success('Transcript copied to clipboard');
    void Analytics.trackCopy('transcript', {
      meeting_id: meeting.id,
      transcript_length: String(records.length),
      word_count: String(wordCount(records)),
    });
  };

  const openFolder = async () => {
    try {
      await meetingDetailsService.openMeetingFolder(meeting.id);
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error ?? '');
      toast.error(text || 'Failed to open recording folder');
    }
  };

  const segments = useMemo(() => meeting.transcripts.map(displayOf), [meeting.transcripts]);
  const secondPass = useMeetingSecondPass({
    meetingId: meeting.id,
    folderPath: meeting.folder_path,
    segments,
    refetchTranscripts: paging.refetch,
    onSeek: seek,
  });
  const created = formatCreated(meeting.created_at);
  const count = paging.totalCount || meeting.transcripts.length;
  const chip = summarySaving ? 'Saving notes…' : summaryDirty ? 'Unsaved changes' : 'Meeting review';
  const hasReport = hasVisibleSummaryContent(summaryData);

  return (
    <div className="qv-meeting-page flex h-full min-h-0 flex-col">
      <header className="flex flex-wrap items-start justify-between gap-3 border-b px-6 py-4">
        <div className="min-w-0">
          <p className="text-xs uppercase tracking-wide text-muted-foreground">Meeting library / Review</p>
          <h1 ref={headingRef} tabIndex={-1} className="qv-focus-landing truncate text-xl font-semibold" title={title}>
            {title}
          </h1>
          <p className="text-sm text-muted-foreground">
            {created && <span>{created} · </span>}
            <span>{count} transcript segments</span>
          </p>
        </div>
        <div className="flex items-center gap-2">
          <span className="rounded-full border px-2 py-0.5 text-xs" role="status">
            {chip}
          </span>
        </div>
      </header>

      <details
        className="border-b px-6 py-2"
        onToggle={(e) => {
          if (e.currentTarget.open) setPublishOpened(true);
        }}
      >
        <summary className="cursor-pointer text-sm">
          <span className="font-medium">Publish to Talvoric</span>{' '}
          <span className="text-muted-foreground">Review and select what leaves this meeting.</span>
        </summary>
        <div className="max-h-[40vh] overflow-y-auto">
          {publishOpened && <CrmConnectorPanel key={meeting.id} meetingId={meeting.id} />}
        </div>
      </details>

      <MeetingSplitView
        activeTab={activeTab}
        onTabChange={chooseTab}
        transcript={
          <div className="flex min-h-0 flex-1 flex-col" data-seek-request={seekRequest?.requestId ?? 0}>
            {/* What does not fit scrolls here instead of running under the context box. */}
            <div className="min-h-0 flex-1 overflow-y-auto">
              <TranscriptPanel
                meetingId={meeting.id}
                folderPath={meeting.folder_path}
                segments={secondPass.segments}
                totalCount={paging.totalCount}
                hasMore={paging.hasMore}
                isLoadingMore={paging.isLoadingMore}
                onLoadMore={paging.loadMore}
                seekRequest={seekRequest}
                onSeek={seek}
                refetchTranscripts={paging.refetch}
                refreshTranscriptLine={paging.refreshLine}
                onCopyTranscript={() => void copyTranscript()}
                onOpenFolder={() => void openFolder()}
                retranscriptionEnabled={secondPass.retranscriptionEnabled}
                onEnhance={secondPass.onEnhance}
                isDeepActive={secondPass.isDeepActive}
                toolbar={secondPass.toolbar}
                footer={secondPass.footer}
                initialQuery={match}
              />
              {secondPass.dialog}
            </div>
            {meeting.transcripts.length > 0 && <SummaryContextBox meetingId={meeting.id} store={context} />}
          </div>
        }
        summary={
          <SummaryPanel
            meeting={{ ...meeting, title }}
            summaryRecord={summaryRecord}
            initialReport={hasReport ? summaryData : null}
            context={context}
            autoGenerate={autoGenerate}
            clearAutoGenerate={clearAutoGenerate}
            onTitle={applyTitle}
            onCompleted={showSummaryTabOnce}
            onSeek={seek}
            reportDirty={summaryDirty}
            setReportDirty={setSummaryDirty}
            setReportSaving={setSummarySaving}
          />
        }
      />
    </div>
  );
}
