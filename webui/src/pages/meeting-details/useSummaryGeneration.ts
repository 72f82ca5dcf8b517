// Starting, following and stopping a meeting's summary run. The core runs the job in the background;
// the page learns its outcome by polling. Every answer is checked against the current generation
// (each start or stop is a new one), so late answers of an older run change nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { useConfig } from '@/contexts/ConfigContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { hasVisibleSummaryContent } from '@/lib/summaryContent';
import { meetingDetailsService, type MeetingTranscript } from '@/services/meetingDetailsService';
import { subscribeWhileLive } from '@/lib/events';
import { SUMMARY_PROGRESS_EVENT, summaryService, type SummaryUpdate } from '@/services/summaryService';
import { isRunning, pageStatusOf, type PageStatus } from '@/pages/meeting-details/summaryStatus';
import { prepareRun } from './summaryRunPreparation';
import { RunFailure, messageOf, requestRun } from './summaryRunSteps';
import { useSummaryAnalytics } from './useSummaryAnalytics';
import { useSummaryStop } from './useSummaryStop';
import { useSummaryUpdates } from './useSummaryUpdates';

export { REPLACE_CONFIRMATION } from './summaryRunPreparation';
export { CHUNK_OVERLAP, CHUNK_SIZE, OLLAMA_EMPTY_REJECTION, RUN_PAGE_SIZE } from './summaryRunSteps';

export const DEFAULT_TEMPLATE_ID = 'standard_meeting';

type Report = Record<string, unknown>;

export interface GenerationMeeting {
  id: string;
  title: string;
  created_at: string;
  transcripts: MeetingTranscript[];
}

export interface SummaryGenerationOptions {
  meeting: GenerationMeeting;
  summaryRecord: SummaryUpdate | null;
  initialReport: Report | null;
  flushContext: () => Promise<string>;
  templateId: string;
  onTitle: (title: string) => void;
  onCompleted?: () => void;
  openModelSettings: () => void;
  setReportDirty: (dirty: boolean) => void;
}

export function useSummaryGeneration(options: SummaryGenerationOptions) {
  const { meeting, summaryRecord } = options;
  const { modelConfig, isModelConfigLoading } = useConfig();
  const { startSummaryPolling, stopSummaryPolling } = useSidebar();

  const recordFits = summaryRecord && (!summaryRecord.meeting_id || summaryRecord.meeting_id === meeting.id);
  const initialStatus = recordFits ? pageStatusOf(summaryRecord) : 'idle';
  const [status, setStatus] = useState<PageStatus>(initialStatus);
  const [error, setError] = useState<string | null>(
    initialStatus === 'error' ? summaryRecord?.error || 'Summary generation failed. Please retry.' : null,
  );
  const [report, setReport] = useState<Report | null>(options.initialReport);

  const opts = useRef(options);
  opts.current = options;
  const config = useRef({ modelConfig, isModelConfigLoading });
  config.current = { modelConfig, isModelConfigLoading };
  const reportRef = useRef(report);
  reportRef.current = report;

  const mounted = useRef(true);
  const generation = useRef(0);
  const processId = useRef<string | null>(null);
  // The latest stage the core told for this meeting's run, shown while it runs.
  const [progress, setProgress] = useState<{ pid: string; stage: string } | null>(null);
  const meetingId = options.meeting.id;
  useEffect(
    () =>
      subscribeWhileLive(SUMMARY_PROGRESS_EVENT, summaryService.onProgress, (p) => {
        if (p.meeting_id !== meetingId || !p.stage) return;
        // Once the run is known, another run's word (an older one's, or the one a Stop left) is not its.
        if (processId.current !== null && p.process_id !== processId.current) return;
        setProgress({ pid: p.process_id, stage: p.stage });
      }),
    [meetingId],
  );
  const busy = useRef(false);
  const { finishAnalytics, endUnfinished, beginAnalytics } = useSummaryAnalytics();

  const fail = useCallback(
    (gen: number, regen: boolean, text: string, reason = 'generation_error') => {
      setStatus('error');
      setError(text);
      toast.error(`Failed to ${regen ? 'regenerate' : 'generate'} summary`, { description: text });
      finishAnalytics(gen, null, reason);
    },
    [finishAnalytics],
  );

  const current = useCallback((gen: number, meetingId: string) => {
    return mounted.current && gen === generation.current && meetingId === opts.current.meeting.id;
  }, []);

  const onUpdate = useSummaryUpdates({ current, fail, finishAnalytics, page: opts, setReport, setStatus, setError });

  const generate = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    const startToken = generation.current;
    const meetingId = opts.current.meeting.id;
    const stillWanted = () => mounted.current && meetingId === opts.current.meeting.id;
    try {
      const prepared = await prepareRun({
        meetingId,
        flushContext: () => opts.current.flushContext(),
        report: () => reportRef.current,
        config: () => config.current,
        openModelSettings: () => opts.current.openModelSettings(),
        stillWanted,
        stopWith: (text: string) => {
          setStatus('error');
          setError(text);
          toast.error(text);
        },
      });
      if (!prepared) return;
      const { customPrompt, regen, text, texts } = prepared;

      // A Stop while the run was prepared drops it.
      if (!stillWanted() || generation.current !== startToken) return;
      endUnfinished();
      const gen = ++generation.current;
      processId.current = null;
      setProgress(null);
      setError(null);
      const { provider, model } = config.current.modelConfig;
      try {
        if (!text.trim()) throw new RunFailure('No transcript text available. Please add some text first.');
        beginAnalytics(gen, provider, model);
        const answer = await requestRun({
          meetingId,
          createdAt: opts.current.meeting.created_at,
          text,
          texts,
          customPrompt,
          regen,
          provider,
          model,
          templateId: () => opts.current.templateId,
        });
        if (!stillWanted()) return;
        const pid = answer?.process_id ?? null;
        if (gen !== generation.current) {
          if (pid) void meetingDetailsService.cancelSummary(meetingId, pid).catch(() => undefined);
          return;
        }
        if (!pid) throw new RunFailure('Summary generation failed.');
        processId.current = pid;
        opts.current.setReportDirty(false);
        setStatus(regen ? 'regenerating' : 'processing');
        startSummaryPolling(meetingId, pid, onUpdate(gen, regen));
      } catch (e) {
        if (!stillWanted() || gen !== generation.current) return;
        fail(gen, regen, messageOf(e) || 'Summary generation failed.', e instanceof RunFailure ? e.reason : 'generation_error');
      }
    } finally {
      busy.current = false;
    }
  }, [beginAnalytics, endUnfinished, fail, onUpdate, startSummaryPolling]);

  const stop = useSummaryStop({ opts, processId, generation, current, finishAnalytics, setStatus, setError });

  // A run still going when the meeting is opened is followed again.
  useEffect(() => {
    mounted.current = true;
    const meetingId = opts.current.meeting.id;
    if (initialStatus === 'processing' && summaryRecord?.start) {
      const gen = ++generation.current;
      processId.current = summaryRecord.start;
      startSummaryPolling(meetingId, summaryRecord.start, onUpdate(gen, hasVisibleSummaryContent(summaryRecord.data)));
    }
    return () => {
      mounted.current = false;
      if (processId.current) stopSummaryPolling(meetingId, processId.current);
    };
    // Once per mounted meeting.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const running = isRunning(status);
  const stage =
    running && progress && (processId.current === null || progress.pid === processId.current) ? progress.stage : null;
  return { status, error, report, setReport, generate, stop, running, stage };
}
