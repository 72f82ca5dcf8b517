// Starting, following and stopping a meeting's summary run. The core runs the job in the background;
// the page learns its outcome by polling. Every answer is checked against the current generation
// (each start or stop is a new one), so late answers of an older run change nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { useConfig } from '@/contexts/ConfigContext';
import { useSidebar } from '@/contexts/SidebarContext';
import Analytics from '@/lib/analytics';
import { hasVisibleSummaryContent, parseSummaryReport } from '@/lib/summaryContent';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { configService } from '@/services/configService';
import { meetingDetailsService, type MeetingTranscript } from '@/services/meetingDetailsService';
import { summaryLanguageService } from '@/services/summaryLanguageService';
import { subscribeWhileLive } from '@/lib/events';
import { SUMMARY_PROGRESS_EVENT, summaryService, type SummaryUpdate } from '@/services/summaryService';
import { isRunning, pageStatusOf, type PageStatus } from '@/pages/meeting-details/summaryStatus';
import { summaryTranscriptText } from '@/pages/meeting-details/transcriptText';

export const RUN_PAGE_SIZE = 500;
export const CHUNK_SIZE = 40000;
export const CHUNK_OVERLAP = 1000;
export const DEFAULT_TEMPLATE_ID = 'standard_meeting';
export const REPLACE_CONFIRMATION =
  'Regenerate the summary? The current summary, with any edits you saved to it, will be replaced and cannot be restored.';
export const OLLAMA_EMPTY_REJECTION =
  "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";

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

interface RunAnalytics {
  generation: number;
  startedAt: number;
  provider: string;
  model: string;
  finished: boolean;
}

class RunFailure extends Error {
  constructor(
    message: string,
    readonly reason = 'generation_error',
  ) {
    super(message);
  }
}

const messageOf = (error: unknown) =>
  error instanceof Error ? error.message : typeof error === 'string' ? error : String(error ?? '');

// Every line of the meeting, 500 at a time.
async function loadWholeTranscript(meetingId: string): Promise<MeetingTranscript[]> {
  const records: MeetingTranscript[] = [];
  for (;;) {
    const page = await meetingDetailsService.getTranscripts(meetingId, RUN_PAGE_SIZE, records.length);
    const got = Array.isArray(page?.transcripts) ? page.transcripts : [];
    const total = page?.total_count ?? 0;
    if (!page?.has_more && records.length + got.length >= total) {
      records.push(...got);
      return records;
    }
    if (got.length === 0) throw new Error('The transcript ended before all its lines were read');
    records.push(...got);
  }
}

function speakerNameMap(answer: unknown): Record<string, string> {
  const names: Record<string, string> = {};
  if (!Array.isArray(answer)) return names;
  for (const entry of answer) {
    const e = entry as { speaker?: unknown; display_name?: unknown };
    if (typeof e?.speaker === 'string' && typeof e.display_name === 'string' && e.display_name) {
      names[e.speaker] = e.display_name;
    }
  }
  return names;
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

  const onUpdate = useCallback(
    (gen: number, regen: boolean) => async (record: SummaryUpdate) => {
      const meetingId = opts.current.meeting.id;
      if (!current(gen, meetingId)) return;
      if (record.status === 'cancelled') {
        let reloaded: SummaryUpdate;
        try {
          reloaded = await summaryService.getSummary(meetingId);
        } catch {
          if (current(gen, meetingId)) {
            fail(gen, regen, 'Summary generation was cancelled, but the saved summary could not be reloaded. Please reopen this meeting.');
          }
          return;
        }
        if (!current(gen, meetingId)) return;
        const visible = hasVisibleSummaryContent(reloaded?.data);
        setReport(visible ? parseSummaryReport(reloaded.data) : null);
        setStatus(visible ? 'completed' : 'idle');
        setError(null);
        finishAnalytics(gen, null, 'cancelled');
        return;
      }
      if (record.status === 'error' || record.status === 'failed') {
        const message = record.error || `Summary ${regen ? 'regeneration' : 'generation'} failed`;
        if (!regen) {
          fail(gen, regen, message);
          return;
        }
        let reloaded: SummaryUpdate;
        try {
          reloaded = await summaryService.getSummary(meetingId);
        } catch {
          if (current(gen, meetingId)) {
            fail(gen, regen, `${message}. The saved summary could not be reloaded. Please reopen this meeting.`);
          }
          return;
        }
        if (!current(gen, meetingId)) return;
        if (hasVisibleSummaryContent(reloaded?.data)) {
          setReport(parseSummaryReport(reloaded.data));
          setStatus('completed');
          setError(null);
          toast.error('Failed to regenerate summary', { description: `${message}. Your previous summary has been restored.` });
          finishAnalytics(gen, null, 'generation_error');
        } else {
          fail(gen, regen, message);
        }
        return;
      }
      if (record.status === 'completed') {
        if (!hasVisibleSummaryContent(record.data)) {
          fail(gen, regen, 'Summary generation completed without visible content. Please retry.', 'empty_result');
          return;
        }
        const data = parseSummaryReport(record.data) as Report;
        const name =
          (typeof data.MeetingName === 'string' && data.MeetingName) ||
          (typeof record.meetingName === 'string' && record.meetingName) ||
          '';
        if (name) opts.current.onTitle(name);
        setReport(data);
        setStatus('completed');
        setError(null);
        opts.current.onCompleted?.();
        if (data.normalization_fallback === true) {
          toast.warning('Summary generated with fallback', {
            description: 'English normalization failed, so the original sanitized summary was kept.',
            duration: 4000,
          });
          finishAnalytics(gen, 'fallback', 'fallback');
        } else {
          toast.success('Summary generated successfully!', {
            description:
              data.reasoning_stripped === true
                ? 'Your meeting summary is ready. Model reasoning was filtered out of the notes.'
                : 'Your meeting summary is ready',
            duration: 4000,
          });
          finishAnalytics(gen, 'ok');
        }
      }
    },
    [current, fail, finishAnalytics],
  );

  // Validation of the summary model; the text of the error that stops the run, or null.
  const validateModel = useCallback(async (): Promise<string | null> => {
    const { provider, model, ollamaEndpoint } = config.current.modelConfig;
    if (provider === 'ollama') {
      let models: unknown[];
      try {
        const list = await configService.getOllamaModels(ollamaEndpoint ?? null);
        models = Array.isArray(list) ? list : [];
      } catch (e) {
        if (messageOf(e) !== OLLAMA_EMPTY_REJECTION) return 'Failed to validate summary model. Please check model settings.';
        models = [];
      }
      return models.length > 0 ? null : 'No Ollama models found. Please download gemma3:1b from Model Settings.';
    }
    if (provider === 'builtin-ai') {
      if (!model) {
        opts.current.openModelSettings();
        return 'No built-in AI model selected. Please select a model in settings.';
      }
      let ready: boolean;
      try {
        ready = Boolean(await meetingDetailsService.builtinModelReady(model));
      } catch {
        return 'Failed to validate summary model. Please check model settings.';
      }
      if (!ready) {
        opts.current.openModelSettings();
        return 'Built-in AI model is not ready. Please check model settings.';
      }
    }
    return null;
  }, []);

  const summaryLanguageFor = useCallback(async (meetingId: string, texts: string[]): Promise<string | null> => {
    try {
      const saved = await summaryLanguageService.getMeetingSummaryLanguage(meetingId);
      if (saved.language) return saved.language;
    } catch {
      toast.warning('Could not load saved summary language', { description: 'Using Auto for this generation.' });
      return null;
    }
    try {
      const cached = await summaryLanguageService.getMeetingDetectedSummaryLanguage(meetingId);
      if (cached) return cached;
    } catch (e) {
      console.warn('Failed to read the detected summary language:', e);
    }
    try {
      const detected = await summaryLanguageService.detectAndCacheSummaryLanguage(meetingId, texts);
      if (detected.reason === 'tie') {
        toast.warning('Bilingual transcript detected', {
          description: 'Pick a summary language manually if Auto chooses the wrong fallback.',
        });
      }
      return detected.language;
    } catch (e) {
      console.warn('Failed to detect the summary language:', e);
      return null;
    }
  }, []);

  const generate = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    const startToken = generation.current;
    const meetingId = opts.current.meeting.id;
    const stillWanted = () => mounted.current && meetingId === opts.current.meeting.id;
    try {
      let customPrompt: string;
      try {
        customPrompt = await opts.current.flushContext();
      } catch (e) {
        toast.error('Summary context is not ready', { description: messageOf(e) });
        return;
      }
      const askedToDiscard = unsavedChangesGuard.hasUnsavedChanges();
      if (!unsavedChangesGuard.confirmLeave()) return;
      const regen = hasVisibleSummaryContent(reportRef.current);
      // A finished run keeps no copy of the report it replaces, edits saved to it included.
      if (regen && !askedToDiscard && !window.confirm(REPLACE_CONFIRMATION)) return;
      if (config.current.isModelConfigLoading) {
        toast.info('Loading model configuration, please wait...');
        return;
      }
      const stopWith = (text: string) => {
        setStatus('error');
        setError(text);
        toast.error(text);
      };

      let records: MeetingTranscript[];
      try {
        records = await loadWholeTranscript(meetingId);
      } catch (e) {
        console.error('Failed to fetch transcripts for summary generation:', e);
        toast.error('Failed to fetch transcripts for summary generation');
        records = [];
      }
      if (!stillWanted()) return;
      if (records.length === 0) {
        stopWith('No transcripts available for summary');
        return;
      }

      const invalid = await validateModel();
      if (!stillWanted()) return;
      if (invalid) {
        stopWith(invalid);
        return;
      }

      let names: Record<string, string>;
      try {
        names = speakerNameMap(await meetingDetailsService.speakerNames(meetingId));
      } catch (e) {
        console.error('Failed to load speaker names for summary generation:', e);
        toast.error('Failed to load speaker names for summary generation');
        return;
      }
      const text = summaryTranscriptText(records, names);
      const texts = records.map((r) => r.text);

      // A Stop while the run was prepared drops it.
      if (!stillWanted() || generation.current !== startToken) return;
      const previous = analytics.current;
      if (previous && !previous.finished) finishAnalytics(previous.generation, null, 'cancelled');
      const gen = ++generation.current;
      processId.current = null;
      setProgress(null);
      setError(null);
      const { provider, model } = config.current.modelConfig;
      try {
        if (!text.trim()) throw new RunFailure('No transcript text available. Please add some text first.');
        analytics.current = { generation: gen, startedAt: Date.now(), provider, model, finished: false };
        const created = new Date(opts.current.meeting.created_at).getTime();
        void Analytics.trackSummaryGenerationStarted(
          provider,
          model,
          text.length,
          Number.isNaN(created) ? undefined : (Date.now() - created) / 60000,
        );
        if (customPrompt.trim()) void Analytics.trackCustomPromptUsed(customPrompt.trim().length);
        toast.info(regen ? 'Regenerating summary...' : 'Generating summary...', {
          description: `Using ${provider}/${model}`,
          duration: 3000,
        });

        const summaryLanguage = await summaryLanguageFor(meetingId, texts);
        const answer = await meetingDetailsService.processTranscript({
          text,
          model: provider,
          modelName: model,
          meetingId,
          chunkSize: CHUNK_SIZE,
          overlap: CHUNK_OVERLAP,
          customPrompt,
          templateId: opts.current.templateId,
          summaryLanguage,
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
  }, [validateModel, summaryLanguageFor, finishAnalytics, fail, onUpdate, startSummaryPolling]);

  const stopToast = () =>
    toast.info('Summary generation stopped', { description: 'You can generate a new summary anytime', duration: 3000 });

  const stop = useCallback(async () => {
    const meetingId = opts.current.meeting.id;
    const pid = processId.current;
    const gen = generation.current;
    if (!pid) {
      generation.current += 1;
      setStatus('idle');
      setError(null);
      finishAnalytics(gen, null, 'cancelled');
      stopToast();
      return;
    }
    try {
      const answer = await meetingDetailsService.cancelSummary(meetingId, pid);
      if (!current(gen, meetingId)) return;
      if (answer?.cancelled === true) {
        generation.current += 1;
        stopSummaryPolling(meetingId, pid);
        processId.current = null;
        setStatus('idle');
        setError(null);
        finishAnalytics(gen, null, 'cancelled');
        stopToast();
      } else if (processId.current === pid) {
        toast.info('Summary is already finishing', { description: 'Waiting for the latest result.' });
      }
    } catch {
      if (!current(gen, meetingId)) return;
      toast.error('Failed to stop summary generation', {
        description: 'Generation is still running; waiting for its latest status.',
      });
    }
  }, [current, finishAnalytics, stopSummaryPolling]);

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
