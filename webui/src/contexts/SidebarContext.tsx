// The store behind the navigation sidebar: the saved meetings, the open meeting, the collapsed rail,
// the transcript search and the pollers that follow background summary jobs.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import Analytics from '@/lib/analytics';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { databaseReadiness } from '@/services/databaseReadiness';
import { meetingService, type TranscriptSearchResult } from '@/services/meetingService';
import { takeEarlyListRead } from '@/services/startReads';
import { summaryService, type SummaryUpdate } from '@/services/summaryService';

export interface MeetingRef {
  id: string;
  title: string;
  createdAt?: string;
}

export interface SidebarItem {
  id: string;
  title: string;
  // When the meeting was made; the sidebar shows it beside meetings of one title.
  createdAt?: string;
  type: 'folder' | 'file';
  children?: SidebarItem[];
}

export type SummaryUpdateHandler = (update: SummaryUpdate) => void | Promise<void>;

export const NEW_CALL: MeetingRef = { id: 'intro-call', title: '+ New Call' };
export const COMPANION_SERVER_ADDRESS = 'http://localhost:5167';
export const SUMMARY_POLL_MS = 5000;
export const SUMMARY_POLL_LIMIT = 200;
export const SUMMARY_TIMEOUT_ERROR =
  'Summary generation timed out after 15 minutes. Please try again or check your model configuration.';
export const START_RECORDING_FROM_SIDEBAR = 'start-recording-from-sidebar';
export const NARROW_WINDOW_QUERY = '(max-width: 900px)';

const FINAL_STATUSES = new Set(['completed', 'error', 'failed', 'cancelled']);

interface PollRecord {
  processId: string;
  timer: ReturnType<typeof setInterval>;
  inFlight: boolean;
}

export interface SidebarContextValue {
  currentMeeting: MeetingRef;
  setCurrentMeeting: (meeting: MeetingRef) => void;
  sidebarItems: SidebarItem[];
  isCollapsed: boolean;
  toggleCollapse: () => void;
  meetings: MeetingRef[];
  setMeetings: (update: MeetingRef[] | ((prev: MeetingRef[]) => MeetingRef[])) => void;
  refetchMeetings: () => Promise<void>;
  searchTranscripts: (query: string) => Promise<void>;
  searchResults: TranscriptSearchResult[];
  isSearching: boolean;
  serverAddress: string;
  startSummaryPolling: (meetingId: string, processId: string, onUpdate: SummaryUpdateHandler) => void;
  stopSummaryPolling: (meetingId: string, processId?: string) => void;
  handleRecordingToggle: () => void;
  // A recording of the home page is in progress (set by the home page, cleared after the save).
  isMeetingActive: boolean;
  setIsMeetingActive: (flag: boolean) => void;
}

const SidebarContext = createContext<SidebarContextValue | null>(null);

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string' && error) return error;
  return 'Unknown error';
}

export function SidebarProvider({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [currentMeeting, setCurrentMeeting] = useState<MeetingRef>(NEW_CALL);
  const [isCollapsed, setIsCollapsed] = useState(true);
  const [meetings, setMeetings] = useState<MeetingRef[]>([]);
  const [searchResults, setSearchResults] = useState<TranscriptSearchResult[]>([]);
  const [isSearching, setIsSearching] = useState(false);
  // The address is known from the start in the page (empty in the pre-rendered markup, which reads
  // nothing), so the list is read in the first pass of effects instead of the render after it.
  const [serverAddress, setServerAddress] = useState(() => (typeof window === 'undefined' ? '' : COMPANION_SERVER_ADDRESS));
  const [isMeetingActive, setIsMeetingActive] = useState(false);
  const pollers = useRef(new Map<string, PollRecord>());

  const refetchMeetings = useCallback(async () => {
    if (!serverAddress) return;
    // On a first launch the meetings exist only once the onboarding has set the database up.
    const early = takeEarlyListRead();
    await databaseReadiness.whenReady();
    try {
      const list = await (early ?? meetingService.getMeetings());
      setMeetings(
        (Array.isArray(list) ? list : []).map((m) => ({
          id: m.id,
          title: m.title,
          ...(m.created_at ? { createdAt: m.created_at } : {}),
        })),
      );
      void Analytics.trackBackendConnection(true);
    } catch (error) {
      console.error('Error fetching meetings:', error);
      setMeetings([]);
      void Analytics.trackBackendConnection(false, messageOf(error));
    }
  }, [serverAddress]);

  useEffect(() => {
    setServerAddress(COMPANION_SERVER_ADDRESS);
  }, []);

  useEffect(() => {
    void refetchMeetings();
  }, [refetchMeetings]);

  useEffect(() => {
    if (pathname === '/') setCurrentMeeting(NEW_CALL);
  }, [pathname]);

  // Narrow windows collapse the sidebar; widening never expands it by itself.
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(NARROW_WINDOW_QUERY);
    setIsCollapsed(query.matches);
    const onChange = (e: MediaQueryListEvent) => {
      if (e.matches) setIsCollapsed(true);
    };
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);

  // The meetings as the tree's files: the same objects while the list is the same.
  const meetingFiles = useMemo<SidebarItem[]>(
    () =>
      meetings.map((m) => {
        const file: SidebarItem = { id: m.id, title: m.title, type: 'file' };
        if (m.createdAt) file.createdAt = m.createdAt;
        return file;
      }),
    [meetings],
  );
  const sidebarItems = useMemo<SidebarItem[]>(
    () => [{ id: 'meetings', title: 'Meeting Notes', type: 'folder', children: meetingFiles }],
    // The tree is rebuilt on route changes too.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [meetingFiles, pathname],
  );

  // Every query is sent, and the newest one wins: a newer query gives up on the answer of the one
  // before it, so a slow answer to a shorter prefix can never replace the results of what the box
  // now holds.
  const searchSeq = useRef(0);
  const searchAbort = useRef<AbortController | null>(null);
  const searchTranscripts = useCallback(async (query: string) => {
    const seq = ++searchSeq.current;
    searchAbort.current?.abort();
    searchAbort.current = null;
    if (!query.trim()) {
      setSearchResults([]);
      setIsSearching(false);
      return;
    }
    const controller = new AbortController();
    searchAbort.current = controller;
    setIsSearching(true);
    try {
      const results = await meetingService.searchTranscripts(query, controller.signal);
      if (seq !== searchSeq.current) return;
      setSearchResults(Array.isArray(results) ? results : []);
    } catch (error) {
      if (seq !== searchSeq.current) return;
      console.error('Error searching transcripts:', error);
      setSearchResults([]);
    } finally {
      if (seq === searchSeq.current) {
        searchAbort.current = null;
        setIsSearching(false);
      }
    }
  }, []);

  const stopSummaryPolling = useCallback((meetingId: string, processId?: string) => {
    const record = pollers.current.get(meetingId);
    if (!record || (processId !== undefined && processId !== record.processId)) return;
    clearInterval(record.timer);
    pollers.current.delete(meetingId);
  }, []);

  const startSummaryPolling = useCallback(
    (meetingId: string, processId: string, onUpdate: SummaryUpdateHandler) => {
      stopSummaryPolling(meetingId);
      let ticks = 0;
      const errorRecord = (error: string): SummaryUpdate => ({
        status: 'error',
        meetingName: null,
        meeting_id: meetingId,
        start: processId,
        end: null,
        data: null,
        error,
      });
      const record: PollRecord = {
        processId,
        inFlight: false,
        timer: setInterval(() => void tick(), SUMMARY_POLL_MS),
      };
      const current = () => pollers.current.get(meetingId) === record;
      const stop = () => {
        clearInterval(record.timer);
        if (current()) pollers.current.delete(meetingId);
      };
      const tick = async () => {
        if (!current() || record.inFlight) return;
        record.inFlight = true;
        try {
          ticks += 1;
          if (ticks >= SUMMARY_POLL_LIMIT) {
            stop();
            await onUpdate(errorRecord(SUMMARY_TIMEOUT_ERROR));
            return;
          }
          try {
            const result = await summaryService.getSummary(meetingId);
            if (!current() || result?.start !== processId) return;
            await onUpdate(result);
            if (!current()) return;
            const status = result.status;
            if (FINAL_STATUSES.has(status) || (status === 'idle' && ticks > 1)) stop();
          } catch (error) {
            if (!current()) return;
            stop();
            try {
              await onUpdate(errorRecord(messageOf(error)));
            } catch (handlerError) {
              console.error('Failed to handle summary polling error:', handlerError);
            }
          }
        } finally {
          if (current()) record.inFlight = false;
        }
      };
      pollers.current.set(meetingId, record);
    },
    [stopSummaryPolling],
  );

  useEffect(() => {
    const map = pollers.current;
    return () => {
      for (const record of map.values()) clearInterval(record.timer);
      map.clear();
      searchAbort.current?.abort();
    };
  }, []);

  const handleRecordingToggle = useCallback(() => {
    if (isRecording) return;
    if (pathname === '/') {
      window.dispatchEvent(new Event(START_RECORDING_FROM_SIDEBAR));
    } else {
      try {
        window.sessionStorage.setItem('autoStartRecording', 'true');
      } catch (error) {
        console.error('Failed to set autoStartRecording:', error);
      }
      navigate('/');
    }
    void Analytics.trackButtonClick('start_recording', 'sidebar');
  }, [isRecording, pathname, navigate]);

  const value: SidebarContextValue = {
    currentMeeting,
    setCurrentMeeting,
    sidebarItems,
    isCollapsed,
    toggleCollapse: useCallback(() => setIsCollapsed((c) => !c), []),
    meetings,
    setMeetings,
    refetchMeetings,
    searchTranscripts,
    searchResults,
    isSearching,
    serverAddress,
    startSummaryPolling,
    stopSummaryPolling,
    handleRecordingToggle,
    isMeetingActive,
    setIsMeetingActive,
  };

  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarContextValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error('useSidebar must be used within a SidebarProvider');
  return value;
}
