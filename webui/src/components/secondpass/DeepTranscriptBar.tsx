// The Deep transcript controls of a saved meeting: start, progress, stop, resume, discard, the
// Duvo+ consent and the switch between the live and the Deep text.
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { DEEP_WHISPER_MODEL, deepModelNeededText, useDeepModel } from '@/hooks/useDeepModel';
import type { DeepTranscript } from '@/hooks/useDeepTranscript';
import { DUVO_PLUS_ENGINE, type DeepTranscriptRun } from '@/services/deepTranscriptService';
import { downloadErrorText } from '@/lib/modelDownloads';
import { macOrLinux } from '@/lib/platform';
import { onRadioGroupKeyDown, radioTabIndex } from '@/lib/radioGroup';

export type TranscriptViewMode = 'live' | 'deep';

// What a Deep transcript does, for its button's tooltip (the bar's note says it too, once the model
// is on disk).
const DEEP_DOES = `Reads the recording again with Whisper ${DEEP_WHISPER_MODEL} for a more accurate text; the live text is kept.`;

// A failed download of the Deep model, in the words the onboarding cards use.
export function deepModelFailedText(error: string): string {
  return `Whisper ${DEEP_WHISPER_MODEL} could not be downloaded. ${downloadErrorText(error, `Download Whisper ${DEEP_WHISPER_MODEL}`)}`;
}

export function deepPercent(run: DeepTranscriptRun | null): number {
  if (!run || !run.total_seconds) return 0;
  return Math.min(100, Math.round((run.covered_seconds / run.total_seconds) * 100));
}

export function timeLeftText(seconds: number | null): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return 'estimating…';
  if (seconds < 5) return 'almost done';
  if (seconds < 90) return `${Math.round(seconds / 5) * 5} s left`;
  return `${Math.ceil(seconds / 60)} min left`;
}

// What a finished reading did: the live text kept when no window read better, else how many lines
// it changed; nothing when that is not known.
export function deepOutcomeText(changedLines: number | null | undefined): string {
  if (changedLines === null || changedLines === undefined) return '';
  if (changedLines === 0) return ' · no line read better, the live text is kept';
  return ` · ${changedLines} line${changedLines === 1 ? '' : 's'} changed`;
}

export function DeepTranscriptBar({
  deep,
  meetingId,
  folderPath,
  hasLines,
  changedLines,
  recordingShown = false,
  view,
  onViewChange,
}: {
  deep: DeepTranscript;
  meetingId: string | null;
  folderPath: string | null | undefined;
  hasLines: boolean;
  changedLines?: number | null;
  recordingShown?: boolean;
  view: TranscriptViewMode;
  onViewChange: (view: TranscriptViewMode) => void;
}) {
  const [consentOpen, setConsentOpen] = useState(false);
  const shown = !recordingShown && !!meetingId && hasLines;
  const model = useDeepModel(shown);
  if (!shown) return null;
  const disabled = !folderPath;
  const { run, running, plusReady } = deep;
  const isPlus = run?.engine === DUVO_PLUS_ENGINE;
  // A local reading needs its Whisper model on disk; until it is, the bar offers its download.
  const needsModel = !running && !isPlus && (model.state === 'missing' || model.state === 'downloading');
  // The run's own "is not downloaded" failure is what the download row below says in words.
  const error = model.state !== 'unknown' && deep.error && /is not downloaded/.test(deep.error) ? null : deep.error;
  const label = isPlus ? 'Duvo+' : 'Deep';
  const pct = deepPercent(run);
  const hasDeepLines = deep.lines.size > 0;
  const localReadingExists = hasDeepLines && !isPlus;

  const startDeep = () => {
    onViewChange('deep');
    void deep.start('deep', false);
  };
  const startPlus = () => {
    setConsentOpen(false);
    onViewChange('deep');
    void deep.start('plus', true);
  };

  // In the bar's own row, in place of the offline note, so the bar grows no taller for it.
  const modelOffer =
    model.state === 'downloading' ? (
      <span role="status" data-slot="deep-model">{`Downloading Whisper ${DEEP_WHISPER_MODEL} · ${Math.round(model.progress)}%`}</span>
    ) : (
      <>
        {/* One line in a narrow pane, the whole text as its tooltip. */}
        <span
          className="min-w-0 max-w-full truncate text-xs text-muted-foreground"
          data-slot="deep-model"
          title={deepModelNeededText(model.sizeLabel)}
        >
          {deepModelNeededText(model.sizeLabel)}
        </span>
        <Button size="sm" variant="outline" onClick={() => void model.download()}>
          {`Download Whisper ${DEEP_WHISPER_MODEL}`}
        </Button>
      </>
    );

  return (
    <div className="space-y-1.5 rounded-md border px-2 py-1.5 text-sm" role="group" aria-label="Deep transcript">
      <div className="flex flex-wrap items-center gap-1.5">
        {running ? (
          <>
            <span>
              {`${label} transcript · ${pct}% · ${timeLeftText(deep.secondsLeft)}`}
              {/* Until its first window is read, the pass decodes the audio and loads its model. */}
              {deep.secondsLeft === null || deep.secondsLeft === undefined ? ' · preparing the audio and the model' : ''}
            </span>
            <Button size="sm" variant="outline" aria-label="Stop deep transcript" onClick={() => void deep.cancel()}>
              Stop
            </Button>
            <span className="text-xs text-muted-foreground">Stops after the current window.</span>
          </>
        ) : run ? (
          <>
            <span>
              {`${label} transcript ${run.status === 'done' ? 'ready' : `paused at ${pct}%`}`}
              {run.status === 'done' ? deepOutcomeText(changedLines) : ''}
            </span>
            {run.status !== 'done' && (
              <Button
                size="sm"
                variant="outline"
                disabled={disabled || deep.starting || (isPlus ? !plusReady : needsModel)}
                onClick={() => (isPlus ? setConsentOpen(true) : startDeep())}
              >
                Resume
              </Button>
            )}
            {needsModel && modelOffer}
            <Button
              size="sm"
              variant="ghost"
              aria-label="Discard deep transcript"
              disabled={disabled}
              onClick={() => {
                onViewChange('live');
                void deep.clear();
              }}
            >
              Discard
            </Button>
          </>
        ) : (
          <>
            <Button
              size="sm"
              variant="outline"
              title={DEEP_DOES}
              disabled={disabled || deep.starting || needsModel}
              onClick={startDeep}
            >
              Deep transcript
            </Button>
            {needsModel ? (
              modelOffer
            ) : (
              <span className="text-xs text-muted-foreground">
                {macOrLinux(
                  'Reads the recording again with Whisper large-v3 for a more accurate text · on this Mac, offline.',
                  'Reads the recording again with Whisper large-v3 for a more accurate text · on this computer, offline.',
                )}
              </span>
            )}
          </>
        )}
        {plusReady && !isPlus && !running && (
          <Button size="sm" variant="outline" disabled={disabled} onClick={() => setConsentOpen(true)}>
            Duvo+
          </Button>
        )}
        {hasDeepLines && (
          <div role="radiogroup" aria-label="Transcript text" onKeyDown={onRadioGroupKeyDown} className="ml-auto flex overflow-hidden rounded-md border">
            {(['live', 'deep'] as const).map((v, i) => (
              <button
                key={v}
                type="button"
                role="radio"
                aria-checked={view === v}
                tabIndex={radioTabIndex(view === v, i, false)}
                className={view === v ? 'bg-accent px-2 py-1' : 'px-2 py-1'}
                onClick={() => onViewChange(v)}
              >
                {v === 'live' ? 'Live' : label}
              </button>
            ))}
          </div>
        )}
      </div>
      {consentOpen && !running && (
        <div className="space-y-2 rounded-md border p-3" role="dialog" aria-label="Send this meeting to Duvo+?">
          <p className="font-medium">Send this meeting to Duvo+?</p>
          <p>
            This meeting’s audio leaves this {macOrLinux('Mac', 'computer')} and is sent to your configured Duvo+ server. Only send it if you have
            permission from the participants. Server retention depends on its operator.
          </p>
          <p>
            {(localReadingExists ? 'This replaces the existing Deep reading. ' : '') +
              'Live text, your corrections and speaker labels are kept. Quality depends on the recording.'}
          </p>
          <div className="flex gap-2">
            <Button size="sm" disabled={!plusReady} onClick={startPlus}>
              Send this meeting
            </Button>
            <Button size="sm" variant="outline" onClick={() => setConsentOpen(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      {needsModel && model.error && (
        // One line, so the transcript below keeps its height; the whole text is its tooltip.
        <p role="alert" className="truncate text-destructive" title={deepModelFailedText(model.error)}>
          {deepModelFailedText(model.error)}
        </p>
      )}
      {error && (
        <p role="alert" className="text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}
