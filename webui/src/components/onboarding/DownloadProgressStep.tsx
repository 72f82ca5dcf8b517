import { Check, Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { OnboardingContainer } from '@/components/onboarding/OnboardingContainer';
import { ModelPreparingNote, useParakeetPreparing } from '@/components/transcription/ModelPreparing';
import { Button } from '@/components/ui/button';
import { ONBOARDING_PARAKEET_MODEL, useOnboarding } from '@/contexts/OnboardingContext';
import { subscribeWhileLive } from '@/lib/events';
import { tellDownloadFailure } from '@/components/downloads/DownloadToastManager';
import {
  downloadErrorText,
  formatSpeed,
  formatTransferred,
  getSummaryModelSizeMib,
  mibToMb,
  PARAKEET_TOTAL_MB,
  summaryModelSizeLabel,
} from '@/lib/modelDownloads';
import { page } from '@/lib/page';
import { BUILTIN_AI_PROGRESS_EVENT, builtinAiService } from '@/services/builtinAiService';
import {
  PARAKEET_COMPLETE_EVENT,
  PARAKEET_ERROR_EVENT,
  PARAKEET_PROGRESS_EVENT,
  parakeetService,
} from '@/services/parakeetService';

export type CardStatus = 'waiting' | 'downloading' | 'completed' | 'error' | 'cancelled';

export interface DownloadCard {
  status: CardStatus;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
  error?: string;
}

export const RETRY_GUARD_MS = 2000;
const RETRY_HINT = 'Please check your connection and try again.';
const NOT_ON_HOST = /\b404\b|not found/i;

function retryHint(error: unknown): string {
  return NOT_ON_HOST.test(messageOf(error, ''))
    ? 'The download server does not have this model file. Continue without it; you can choose another model in Settings.'
    : RETRY_HINT;
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

function StatusMark({ status }: { status: CardStatus }) {
  switch (status) {
    case 'waiting':
      return <span className="text-xs text-muted-foreground">Waiting...</span>;
    case 'downloading':
      return <Loader2 className="h-4 w-4 animate-spin text-sky-600" aria-label="Downloading" />;
    case 'completed':
      return <Check className="h-4 w-4 text-emerald-600" aria-label="Downloaded" />;
    case 'error':
      return <span className="text-xs text-destructive">Failed</span>;
    case 'cancelled':
      return <span className="text-xs text-muted-foreground">Cancelled</span>;
  }
}

function CardView({
  title,
  subtitle,
  unit,
  card,
  onRetry,
}: {
  title: string;
  subtitle: string;
  unit: string;
  card: DownloadCard;
  onRetry: () => void;
}) {
  const percent = Math.round(card.progress);
  const failed = card.status === 'error' || card.status === 'cancelled';
  return (
    <section
      aria-label={title}
      data-status={card.status}
      className="rounded-xl border bg-card p-5 text-card-foreground"
    >
      <div className="flex items-start justify-between gap-3">
        <div>
          <h2 className="text-sm font-semibold">{title}</h2>
          {subtitle && <p className="text-xs text-muted-foreground">{subtitle}</p>}
        </div>
        <StatusMark status={card.status} />
      </div>
      {(card.status === 'downloading' || card.status === 'completed') && (
        <div className="mt-4 space-y-1.5">
          <div
            className="h-2 overflow-hidden rounded-full bg-muted"
            role="progressbar"
            aria-label={`${title} progress`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div
              className="h-full bg-emerald-500 transition-[width]"
              style={{ width: `${Math.min(100, Math.max(0, card.progress))}%` }}
            />
          </div>
          <div className="flex justify-between gap-2 text-xs text-muted-foreground">
            <span>{formatTransferred(card.downloadedMb, card.totalMb, unit, true)}</span>
            <span>{formatSpeed(card.speedMbps, unit)}</span>
            <span data-slot="percent">{percent}%</span>
          </div>
        </div>
      )}
      {failed && (
        <div className="mt-4 space-y-2">
          <p className="text-sm font-medium text-destructive">
            {card.status === 'error' ? 'Download Error' : 'Download cancelled'}
          </p>
          {card.error && <p className="text-xs text-muted-foreground">{downloadErrorText(card.error)}</p>}
          <Button variant="outline" size="sm" onClick={onRetry}>
            Try Again
          </Button>
        </div>
      )}
    </section>
  );
}

// A report of a running Parakeet download (in MiB) merged into its card (in MB): sizes and speed only
// when the report has them.
function progressed(
  card: DownloadCard,
  status: CardStatus,
  p: { progress?: number; downloaded_mb?: number; total_mb?: number; speed_mbps?: number },
): DownloadCard {
  const mb = (mib: number | undefined, old: number) => (mib === undefined ? old : mibToMb(mib));
  return {
    ...card,
    status,
    progress: p.progress ?? card.progress,
    downloadedMb: mb(p.downloaded_mb, card.downloadedMb),
    totalMb: mb(p.total_mb, card.totalMb),
    speedMbps: mb(p.speed_mbps, card.speedMbps),
    error: undefined,
  };
}

// A retry that failed is told in the download's own card, so one failure shows one toast: a plain
// toast under the card's id would be merged by the toast library into the custom card, its
// description floating outside it. Without a model to name, it is a toast of its own.
function retryFailedToast(title: string, model: string, displayName: string, error: unknown): void {
  if (model) tellDownloadFailure(model, displayName, `${title}. ${retryHint(error)}`);
  else toast.error(title, { id: 'onboarding-retry:summary', description: retryHint(error) });
}

export function DownloadProgressStep({ totalSteps, isMac }: { totalSteps: number; isMac: boolean }) {
  const {
    parakeetDownloaded,
    summaryModelDownloaded,
    selectedSummaryModel,
    recommendedSummaryModel,
    setParakeetDownloaded,
    setSummaryModelDownloaded,
    startBackgroundDownloads,
    completeOnboarding,
    goNext,
  } = useOnboarding();
  const summaryModel = selectedSummaryModel || recommendedSummaryModel;
  const [parakeetCard, setParakeetCard] = useState<DownloadCard>(() => ({
    status: parakeetDownloaded ? 'completed' : 'waiting',
    progress: parakeetDownloaded ? 100 : 0,
    downloadedMb: parakeetDownloaded ? PARAKEET_TOTAL_MB : 0,
    totalMb: PARAKEET_TOTAL_MB,
    speedMbps: 0,
  }));
  const [summaryCard, setSummaryCard] = useState<DownloadCard>(() => {
    const size = getSummaryModelSizeMib(summaryModel);
    return {
      status: summaryModelDownloaded ? 'completed' : 'waiting',
      progress: summaryModelDownloaded ? 100 : 0,
      downloadedMb: summaryModelDownloaded ? size : 0,
      totalMb: size,
      speedMbps: 0,
    };
  });
  const [completing, setCompleting] = useState(false);
  const selectedRef = useRef(selectedSummaryModel);
  selectedRef.current = selectedSummaryModel;
  const parakeetRetrying = useRef(false);
  const summaryRetrying = useRef(false);
  const startedParakeet = useRef(false);
  const startedSummary = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((t) => clearTimeout(t));
  }, []);

  // At mount: the Parakeet download.
  useEffect(() => {
    if (startedParakeet.current) return;
    startedParakeet.current = true;
    if (!parakeetDownloaded) setParakeetCard((c) => ({ ...c, status: 'downloading' }));
    startBackgroundDownloads({ includeParakeet: true, includeSummary: false });
    // Once, with the state at mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The first time a selected summary model is known: its download.
  useEffect(() => {
    if (startedSummary.current || !selectedSummaryModel) return;
    startedSummary.current = true;
    if (!summaryModelDownloaded)
      setSummaryCard((c) => ({ ...c, status: 'downloading', totalMb: getSummaryModelSizeMib(selectedSummaryModel) }));
    startBackgroundDownloads({ includeParakeet: false, includeSummary: true, summaryModel: selectedSummaryModel });
  }, [selectedSummaryModel, summaryModelDownloaded, startBackgroundDownloads]);

  // The summary card follows the model's readiness.
  useEffect(() => {
    if (!summaryModel) return;
    setSummaryCard((c) => {
      let next = c;
      if (summaryModelDownloaded) next = { ...next, status: 'completed', progress: 100 };
      else if (next.status === 'completed') next = { ...next, status: 'waiting', progress: 0 };
      if (!next.totalMb) next = { ...next, totalMb: getSummaryModelSizeMib(summaryModel) };
      return next;
    });
  }, [summaryModel, summaryModelDownloaded]);

  useEffect(() => {
    const offs = [
      subscribeWhileLive(PARAKEET_PROGRESS_EVENT, parakeetService.onProgress, (p) => {
        if (p.modelName !== ONBOARDING_PARAKEET_MODEL) return;
        if (p.status === 'cancelled') {
          setParakeetCard((c) => ({ ...c, status: 'cancelled', progress: 0, speedMbps: 0 }));
          setParakeetDownloaded(false);
          return;
        }
        const done = p.status === 'completed';
        setParakeetCard((c) => progressed(c, done ? 'completed' : 'downloading', p));
        if (done) setParakeetDownloaded(true);
      }),
      subscribeWhileLive(PARAKEET_COMPLETE_EVENT, parakeetService.onComplete, (p) => {
        if (p.modelName !== ONBOARDING_PARAKEET_MODEL) return;
        setParakeetCard((c) => ({ ...c, status: 'completed', progress: 100, error: undefined }));
        setParakeetDownloaded(true);
      }),
      subscribeWhileLive(PARAKEET_ERROR_EVENT, parakeetService.onError, (p) => {
        if (p.modelName !== ONBOARDING_PARAKEET_MODEL) return;
        setParakeetCard((c) => ({ ...c, status: 'error', error: p.error }));
      }),
      subscribeWhileLive(BUILTIN_AI_PROGRESS_EVENT, builtinAiService.onProgress, (p) => {
        const model = selectedRef.current;
        if (!model || p.model !== model) return;
        const status: CardStatus =
          p.status === 'completed' ? 'completed' : p.status === 'error' ? 'error' : 'downloading';
        setSummaryCard((c) => ({
          ...c,
          status,
          progress: p.progress ?? c.progress,
          downloadedMb: p.downloaded_mb ?? c.downloadedMb,
          totalMb: p.total_mb || c.totalMb || getSummaryModelSizeMib(model),
          speedMbps: p.speed_mbps ?? c.speedMbps,
          error: status === 'error' ? p.error : undefined,
        }));
        if (p.status === 'completed' || (p.progress ?? 0) >= 100) setSummaryModelDownloaded(true);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [setParakeetDownloaded, setSummaryModelDownloaded]);

  // One retry per card at a time: the mark clears 2 s after the call ends.
  const releaseLater = (mark: { current: boolean }) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      mark.current = false;
    }, RETRY_GUARD_MS);
    timers.current.add(t);
  };

  const retryParakeet = async () => {
    if (parakeetRetrying.current) {
      console.log('[DownloadProgressStep] Retry already in progress, ignoring');
      return;
    }
    parakeetRetrying.current = true;
    setParakeetCard((c) => ({ ...c, status: 'waiting', progress: 0, error: undefined }));
    try {
      await parakeetService.retryDownload(ONBOARDING_PARAKEET_MODEL);
    } catch (error) {
      setParakeetCard((c) => ({ ...c, status: 'error', error: messageOf(error, 'Retry failed') }));
      retryFailedToast('Download retry failed', ONBOARDING_PARAKEET_MODEL, 'Transcription Model (Parakeet)', error);
    } finally {
      releaseLater(parakeetRetrying);
    }
  };

  const retrySummary = async () => {
    if (summaryRetrying.current) {
      console.log('[DownloadProgressStep] Summary retry already in progress, ignoring');
      return;
    }
    summaryRetrying.current = true;
    const model = selectedRef.current;
    setSummaryCard((c) => ({
      ...c,
      status: 'downloading',
      progress: 0,
      totalMb: getSummaryModelSizeMib(model || recommendedSummaryModel),
      error: undefined,
    }));
    try {
      if (!model) throw new Error('Summary model recommendation is not ready yet');
      await builtinAiService.downloadModel(model);
    } catch (error) {
      setSummaryCard((c) => ({ ...c, status: 'error', error: messageOf(error, 'Retry failed') }));
      retryFailedToast('Summary model download retry failed', model, `Summary Model (${model})`, error);
    } finally {
      releaseLater(summaryRetrying);
    }
  };

  const onContinue = async () => {
    setCompleting(true);
    try {
      await parakeetService.init();
      const available = await parakeetService.hasAvailableModels();
      if (!available && (parakeetCard.status === 'error' || parakeetCard.status === 'cancelled')) {
        toast.error('Transcription engine required', { description: 'Please retry the download before continuing.' });
        setCompleting(false);
        return;
      }
    } catch (error) {
      console.error('[DownloadProgressStep] Failed to check the transcription models:', error);
    }
    // Only a download that is still running goes on in the background.
    const running = (c: DownloadCard) => c.status === 'downloading' || c.status === 'waiting';
    if (running(parakeetCard) || running(summaryCard)) {
      toast.info('Downloads will continue in the background', {
        description: 'You can start using the app. Recording will be available once speech recognition is ready.',
        duration: 5000,
      });
    }
    if (isMac) {
      setCompleting(false);
      goNext();
      return;
    }
    try {
      await completeOnboarding();
      await new Promise((resolve) => setTimeout(resolve, 100));
      page.reload();
    } catch {
      toast.error('Failed to complete setup', { description: 'Please try again.' });
      setCompleting(false);
    }
  };

  const continueDisabled = !parakeetDownloaded || completing;
  // Once downloaded, the model is prepared for this processor in the background; Continue does not wait.
  const preparing = useParakeetPreparing(parakeetCard.status === 'completed', ONBOARDING_PARAKEET_MODEL);
  return (
    <OnboardingContainer
      title="Getting things ready"
      description="You can start using Quorvantelix after downloading the Transcription Engine."
      step={3}
      totalSteps={totalSteps}
      showIndicator
      footer={
        <Button className="w-full" size="lg" disabled={continueDisabled} onClick={onContinue}>
          {continueDisabled && <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />}
          Continue
        </Button>
      }
    >
      <div className="space-y-4">
        <CardView title="Transcription Engine" subtitle="~670 MB" unit="MB" card={parakeetCard} onRetry={retryParakeet} />
        <ModelPreparingNote preparing={preparing} />
        <CardView
          title="Summary Engine"
          subtitle={summaryModelSizeLabel(summaryModel)}
          unit="MiB"
          card={summaryCard}
          onRetry={retrySummary}
        />
      </div>
      {parakeetDownloaded && !summaryModelDownloaded && (summaryCard.status === 'downloading' || summaryCard.status === 'waiting') && (
        <div className="qv-slide-in mt-4 rounded-lg bg-sky-50 p-3 text-sm text-sky-900 dark:bg-sky-950 dark:text-sky-100">
          <p className="font-medium">You can continue while this finishes</p>
          <p>Download will continue in the background.</p>
        </div>
      )}
    </OnboardingContainer>
  );
}
