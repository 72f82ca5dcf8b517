// The workspace above the dock: the header with the recording's state, language and translation,
// the toolbar, and the live transcript (or, before anything was said, how to begin).
import { Copy, Languages } from 'lucide-react';
import { useMemo } from 'react';
import { Button } from '@/components/ui/button';
import { useConfig } from '@/contexts/ConfigContext';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { useTranslation } from '@/contexts/TranslationContext';
import { useAudioPermissionCheck } from '@/hooks/useAudioPermissionCheck';
import { usePlatform } from '@/hooks/usePlatform';
import { RecognitionChooser } from '@/components/recording/RecognitionChooser';
import { TranscriptView } from '@/components/transcript/TranscriptView';
import { LineAnnouncer } from '@/components/transcript/LineAnnouncer';
import { isModelMissing, TranslationNeedsList, useTranslationNeeds } from '@/components/translation/TranslationNeeds';
import { useTranscripts } from '@/contexts/TranscriptContext';
import { transcriptionEngine } from '@/engines';
import { describeLanguage } from '@/lib/transcriptionLanguages';
import { inboundTargetLang, LANGUAGE_NAMES, outboundTargetLang, type TranslationSettings } from '@/lib/translation';
import { labelWithText } from '@/lib/accessibleName';
import { cn, counted } from '@/lib/utils';
import { toDisplaySegments } from './displaySegments';
import { PermissionBanner } from './PermissionBanner';
import { SpokenTranslationStatus } from './SpokenTranslationStatus';
import { TranslationQuickControls } from './TranslationQuickControls';
import type { ModalName } from './useModalState';

const nameOf = (code: string) => LANGUAGE_NAMES[code] ?? code.toUpperCase();

export function translationHeader(s: TranslationSettings): string {
  if (s.enabled) return `They hear ${nameOf(outboundTargetLang(s))} · I hear ${nameOf(inboundTargetLang(s))}`;
  return s.original_audio_when_disabled ? 'Original voices' : 'Off';
}

export interface RecordingWorkspaceProps {
  finalizing: boolean;
  isStopping: boolean;
  showModal: (name: ModalName, message?: string) => void;
}

function EmptyState() {
  return (
    <div className="flex flex-col gap-4 rounded-lg border border-dashed p-6 text-sm">
      <h2 className="text-base font-semibold">Choose what to record</h2>
      <dl className="grid grid-cols-1 gap-3 sm:grid-cols-2">
        <div>
          <dt className="font-semibold">Meeting</dt>
          <dd className="text-muted-foreground">Your microphone and computer audio for a call you take part in.</dd>
        </div>
        <div>
          <dt className="font-semibold">Listen</dt>
          <dd className="text-muted-foreground">
            Nearby voices, a video, or a webinar. Choose microphone, computer audio, or both.
          </dd>
        </div>
      </dl>
      <p className="text-muted-foreground">
        Select a mode below, check the audio source, then start recording. The transcript will appear here.
      </p>
    </div>
  );
}

export function RecordingWorkspace({ finalizing, isStopping, showModal }: RecordingWorkspaceProps) {
  const { isRecording, isPaused } = useRecordingState();
  const { selectedLanguage, transcriptModelConfig } = useConfig();
  const { settings, translations } = useTranslation();
  const permissions = useAudioPermissionCheck();
  const platform = usePlatform();
  const { transcripts: lines, copyTranscript, speakerNames, renameSpeaker } = useTranscripts();
  const segments = useMemo(() => toDisplaySegments(lines, translations, settings), [lines, translations, settings]);
  // What translation lacks is said in the header while it holds, not only inside the popover.
  const needs = useTranslationNeeds(settings);
  const shownNeeds = settings.enabled ? needs : [];
  const untranslated = shownNeeds.some(isModelMissing);
  const language = describeLanguage(selectedLanguage);

  const chip = isStopping ? 'Stopping' : finalizing ? 'Finalizing transcript' : isPaused ? 'Paused' : 'Recording';
  const chipKind = isStopping || finalizing ? 'working' : isPaused ? 'paused' : 'live';

  return (
    <div className="qv-workspace flex min-h-0 flex-1 flex-col">
      <header className="flex flex-col gap-3 border-b px-4 py-4 sm:px-8">
        <div className="flex flex-wrap items-center gap-3">
          <h1 className="text-xl font-semibold">Recording</h1>
          {(isRecording || isStopping || finalizing) && (
            <span
              data-kind={chipKind}
              className={cn(
                'rounded-full px-2 py-0.5 text-xs font-medium',
                chipKind === 'live' && 'bg-red-600 text-white',
                chipKind === 'paused' && 'bg-amber-500 text-black',
                chipKind === 'working' && 'bg-muted text-muted-foreground',
              )}
            >
              {chip}
            </span>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-4 text-sm text-muted-foreground">
          {lines.length > 0 && <span>{counted(lines.length, 'segment')}</span>}
          <span title={language.detail}>
            Transcription <strong className="text-foreground">{language.label}</strong>
          </span>
          <span>
            Translation <strong className="text-foreground">{translationHeader(settings)}</strong>
            {untranslated && <strong className="text-amber-700 dark:text-amber-400"> · not translating</strong>}
          </span>
        </div>
        <TranslationNeedsList missing={shownNeeds} />
        <div className="flex flex-wrap items-center gap-3">
          <div role="group" aria-label="Transcript actions" className="flex gap-2">
            <Button
              variant="outline"
              size="sm"
              title="Copy the full transcript"
              aria-label={labelWithText('Copy the full transcript', 'Copy all')}
              disabled={lines.length === 0}
              onClick={() => void copyTranscript()}
            >
              <Copy className="size-4" aria-hidden="true" />
              Copy all
            </Button>
            {transcriptionEngine(transcriptModelConfig.provider)?.takesLanguage && (
              <Button
                variant="outline"
                size="sm"
                title="Choose the speech recognition language"
                aria-label="Choose transcription language"
                onClick={() => showModal('languageSettings')}
              >
                <Languages className="size-4" aria-hidden="true" />
                Transcription
              </Button>
            )}
          </div>
          <RecognitionChooser onChooseModel={() => showModal('modelSelector')} />
          <TranslationQuickControls isRecording={isRecording} />
          {isRecording && <SpokenTranslationStatus />}
        </div>
      </header>
      <section className="qv-workspace-body flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-4 py-6 pb-40 sm:px-8">
        {!isRecording && permissions.checked && (
          <PermissionBanner
            hasMicrophone={permissions.hasMicrophone}
            hasSystemAudio={permissions.hasSystemAudio}
            isChecking={permissions.isChecking}
            onRecheck={() => void permissions.checkPermissions()}
            platform={platform}
          />
        )}
        <LineAnnouncer lines={lines} active={isRecording} speakerNames={speakerNames} />
        {isRecording || lines.length > 0 ? (
          <TranscriptView
            segments={segments}
            speakerNames={speakerNames}
            onRenameSpeaker={isRecording && !isStopping && !finalizing ? renameSpeaker : undefined}
            isRecording={isRecording}
            isPaused={isPaused}
            isProcessing={finalizing}
            isStopping={isStopping}
            enableStreaming={isRecording}
            showConfidence
          />
        ) : (
          <EmptyState />
        )}
      </section>
    </div>
  );
}
