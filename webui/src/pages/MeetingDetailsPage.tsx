// The review page of one saved meeting: `/meeting-details?id=<meeting>[&source=recording]`.
// Everything restarts for another `id`, so no answer of a previous meeting can reach the page.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { Button } from '@/components/ui/button';
import { useConfig } from '@/contexts/ConfigContext';
import { useSidebar } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { hasVisibleSummaryContent, parseSummaryReport } from '@/lib/summaryContent';
import { configService } from '@/services/configService';
import { takeOpeningSummary } from '@/services/meetingOpening';
import { summaryService, type SummaryUpdate } from '@/services/summaryService';
import { PageContent, type MeetingWithTranscripts } from '@/pages/meeting-details/PageContent';
import { useMeetingTranscriptPages } from '@/pages/meeting-details/useMeetingTranscriptPages';

export const AUTO_SUMMARY_MODEL = 'gemma3:1b';

// The stored report when the record holds one worth showing.
export function summaryDataOf(record: SummaryUpdate | null): Record<string, unknown> | null {
  if (!record || record.status === 'idle') return null;
  return hasVisibleSummaryContent(record.data) ? parseSummaryReport(record.data) : null;
}

const noSubscription = () => () => undefined;

function Spinner() {
  return (
    <div className="flex h-full items-center justify-center">
      <Loader2 className="size-8 animate-spin text-muted-foreground" aria-label="Loading" />
    </div>
  );
}

export function MeetingDetailsPage() {
  const [params] = useSearchParams();
  // The pre-rendered page knows no query: it is a spinner until the page's scripts run.
  const inBrowser = useSyncExternalStore(
    noSubscription,
    () => true,
    () => false,
  );
  const id = params.get('id');
  if (!inBrowser) return <Spinner />;
  return <MeetingDetails key={id ?? ''} id={id} source={params.get('source')} />;
}

function ErrorView({ message }: { message: string }) {
  const navigate = useNavigate();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4 p-6">
      <p className="text-destructive">{message}</p>
      <Button variant="outline" onClick={() => navigate('/')}>
        Go Back
      </Button>
    </div>
  );
}

const AUTO_SUMMARY_CONFIG = {
  provider: 'ollama',
  model: AUTO_SUMMARY_MODEL,
  whisperModel: 'large-v3',
  apiKey: null,
  ollamaEndpoint: null,
};

// Whether a finished recording may start its first summary on its own: true when a model is
// configured, the configuration saved when the small local default is installed, else false.
async function autoSummaryModelReady(): Promise<boolean | typeof AUTO_SUMMARY_CONFIG> {
  const config = await configService.getModelConfig();
  if (config && config.model) return true;
  let models: { name: string }[] = [];
  try {
    const list = await configService.getOllamaModels(null);
    models = Array.isArray(list) ? list : [];
  } catch (error) {
    console.warn('Failed to list Ollama models:', error);
  }
  if (!models.some((m) => m.name === AUTO_SUMMARY_MODEL)) {
    console.log('⚠️ No model configured and gemma3:1b not found');
    return false;
  }
  await configService.saveModelConfig(AUTO_SUMMARY_CONFIG);
  return AUTO_SUMMARY_CONFIG;
}

function MeetingDetails({ id, source }: { id: string | null; source: string | null }) {
  const noMeeting = !id || id === 'intro-call';
  const meetingId = noMeeting ? null : id;
  const { setCurrentMeeting } = useSidebar();
  const { isAutoSummary, setModelConfig } = useConfig();
  const [summaryRecord, setSummaryRecord] = useState<SummaryUpdate | null>(null);
  const [summaryData, setSummaryData] = useState<Record<string, unknown> | null>(null);
  const [loading, setLoading] = useState(!noMeeting);
  const [autoGenerate, setAutoGenerate] = useState(false);
  const autoCheckDone = useRef(false);
  const paging = useMeetingTranscriptPages(meetingId);

  useEffect(() => {
    if (noMeeting) void Analytics.trackPageView('meeting_details');
  }, [noMeeting]);

  useEffect(() => {
    if (!meetingId) return;
    let live = true;
    (takeOpeningSummary(meetingId) ?? summaryService.getSummary(meetingId))
      .then((record) => {
        if (!live) return;
        setSummaryRecord(record);
        setSummaryData(summaryDataOf(record));
      })
      .catch((error: unknown) => {
        if (live) console.error('FETCH SUMMARY: Error fetching meeting summary:', error);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [meetingId]);

  const meetingReady = !paging.isLoading && paging.metadata !== null && paging.metadata.id === meetingId;
  const meeting: MeetingWithTranscripts | null =
    meetingReady && paging.metadata
      ? {
          id: paging.metadata.id,
          title: paging.metadata.title,
          created_at: paging.metadata.created_at,
          updated_at: paging.metadata.updated_at,
          folder_path: paging.metadata.folder_path ?? null,
          transcripts: paging.transcripts,
        }
      : null;
  const metaTitle = meetingReady ? (paging.metadata?.title ?? '') : null;

  useEffect(() => {
    if (meetingId && metaTitle !== null) setCurrentMeeting({ id: meetingId, title: metaTitle });
  }, [meetingId, metaTitle, setCurrentMeeting]);

  const hasLines = paging.transcripts.length > 0;
  useEffect(() => {
    if (autoCheckDone.current || !meetingReady || loading || !hasLines) return;
    if (summaryRecord?.status !== 'idle' || summaryData) return;
    autoCheckDone.current = true;
    if (source !== 'recording') {
      console.log('Not from recording navigation, skipping auto-generation');
      return;
    }
    if (!isAutoSummary) {
      console.log('Auto-summary is disabled in settings');
      return;
    }
    void autoSummaryModelReady()
      .then((chosen) => {
        if (!chosen) return;
        // The run reads the page's configuration, which must name the model just saved.
        if (chosen !== true) setModelConfig((prev) => ({ ...prev, ...chosen }));
        setAutoGenerate(true);
      })
      .catch((error: unknown) => console.error('Failed to check the summary model for auto-generation:', error));
  }, [meetingReady, loading, hasLines, summaryRecord, summaryData, source, isAutoSummary, setModelConfig]);

  if (noMeeting) return <ErrorView message="No meeting selected" />;
  if (paging.error) return <ErrorView message={paging.error} />;
  if (loading || !meeting) return <Spinner />;
  return (
    <PageContent
      key={meeting.id}
      meeting={meeting}
      summaryRecord={summaryRecord}
      summaryData={summaryData}
      autoGenerate={autoGenerate}
      clearAutoGenerate={() => setAutoGenerate(false)}
      paging={paging}
    />
  );
}
