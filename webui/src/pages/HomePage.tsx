// The recording studio: the workspace with the live transcript, the recording dock near the bottom
// edge of the page, and the overlays that take the dock's place while a stopped recording is finished.
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { RecordingControls } from '@/components/recording/RecordingControls';
import { InterruptedMeetingRecovery } from '@/components/recovery/InterruptedMeetingRecovery';
import { useConfig } from '@/contexts/ConfigContext';
import { RecordingStatus, useRecordingState } from '@/contexts/RecordingStateContext';
import { useRecordingPostProcessing } from '@/contexts/RecordingPostProcessingContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { useTranscripts } from '@/contexts/TranscriptContext';
import { useAudioPermissionCheck } from '@/hooks/useAudioPermissionCheck';
import Analytics from '@/lib/analytics';
import { cn } from '@/lib/utils';
import { HomeDialogs } from './home/HomeDialogs';
import { QualityNudge } from './home/QualityNudge';
import { RecordingWorkspace } from './home/RecordingWorkspace';
import { useBackendRecordingSync } from './home/useBackendRecordingSync';
import { useModalState } from './home/useModalState';
import { useRecordingStart } from './home/useRecordingStart';
import { useSignalBars } from './home/useSignalBars';
import { focusFirst, useSkipLinks, type SkipLink } from '@/components/layout/SkipLinks';
import { usePageTitle } from '@/hooks/usePageTitle';
import { PoliteStatus } from '@/components/ui/politeStatus';

// The dock's control a user needs now: Start, or Pause/Resume while recording.
const DOCK = '[role="group"][aria-label="Recording dock"]';
const HOME_SKIP_LINKS: SkipLink[] = [
  {
    label: 'Skip to recording controls',
    go: () =>
      focusFirst(
        `${DOCK} button[aria-label="Start recording"]`,
        `${DOCK} button[aria-label="Pause recording"]`,
        `${DOCK} button[aria-label="Resume recording"]`,
        `${DOCK} button:not([disabled])`,
      ),
  },
];

function ProcessingOverlay({ message }: { message: string }) {
  return (
    // What it says is announced by the page's status region, there before it (see HomePage).
    <div className="flex items-center gap-3 rounded-2xl border bg-card px-5 py-3 shadow-lg">
      <Loader2 className="size-5 animate-spin" aria-hidden="true" />
      <div className="flex flex-col">
        <p className="font-semibold">Session processing</p>
        <p className="text-sm text-muted-foreground">{message}</p>
      </div>
    </div>
  );
}

export function HomePage() {
  usePageTitle('Recording studio');
  const recording = useRecordingState();
  const { isRecording, isStartingRecording, status, setStatus, isStopping, isProcessing, isSaving } = recording;
  const { selectedDevices, transcriptModelConfig, isTranscriptConfigLoaded } = useConfig();
  const { setIsMeetingActive, isCollapsed } = useSidebar();
  const transcripts = useTranscripts();
  const postProcessing = useRecordingPostProcessing();
  const modal = useModalState(transcriptModelConfig);
  const {
    hasMicrophone,
    checked: devicesChecked,
    isChecking: checkingDevices,
    error: deviceListError,
    checkPermissions,
  } = useAudioPermissionCheck();
  const [pageRecording, setPageRecording] = useState(false);
  const barHeights = useSignalBars(isRecording);
  const { showModal } = modal;
  useSkipLinks(HOME_SKIP_LINKS);

  const openModelSelector = useCallback((message: string) => showModal('modelSelector', message), [showModal]);

  const { handleRecordingStart } = useRecordingStart({
    pageRecording,
    setPageRecording,
    setStatus,
    selectedDevices,
    transcriptModelConfig,
    setMeetingTitle: transcripts.setMeetingTitle,
    setIsMeetingActive,
    openModelSelector,
  });

  useBackendRecordingSync(pageRecording, setPageRecording, setIsMeetingActive);

  useEffect(() => {
    Analytics.trackPageView('home').catch((error: unknown) => console.warn('Failed to report the page view:', error));
  }, []);

  const showDock =
    (hasMicrophone || pageRecording || isStartingRecording) &&
    status !== RecordingStatus.PROCESSING_TRANSCRIPTS &&
    status !== RecordingStatus.SAVING;

  return (
    <div className="qv-home relative flex h-full flex-col">
      <HomeDialogs {...modal} isRecording={isRecording} />
      <InterruptedMeetingRecovery />
      <QualityNudge
        provider={transcriptModelConfig.provider}
        providerLoaded={isTranscriptConfigLoaded}
        isRecording={isRecording}
      />
      <RecordingWorkspace finalizing={isProcessing} isStopping={isStopping} showModal={showModal} />
      {/* Centred on the page beside the sidebar, never under it. */}
      <div
        className={cn(
          'qv-dock absolute bottom-6 left-1/2 z-30 -translate-x-1/2',
          isCollapsed ? 'w-[min(720px,calc(100%-3rem))]' : 'w-[min(880px,calc(100%-3rem))]',
        )}
      >
        {showDock && (
          <RecordingControls
            isRecording={isRecording}
            barHeights={barHeights}
            onRecordingStart={handleRecordingStart}
            onRecordingStop={(save = true) => void postProcessing.handleRecordingStop(save)}
            onStopInitiated={() => postProcessing.setIsStopping(true)}
            onAudioSettings={() => showModal('deviceSettings')}
            onPreferences={() => showModal('modelSettings')}
            isParentProcessing={isProcessing}
            selectedDevices={selectedDevices}
            meetingName={transcripts.meetingTitle}
          />
        )}
        {!showDock && devicesChecked && !hasMicrophone && !isProcessing && !isSaving && (
          <div role="status" className="flex items-center gap-3 rounded-2xl border bg-card px-5 py-3 text-sm shadow-lg">
            {/* The device list fails only when the sound server cannot be reached; its own text stays in the log. */}
            {deviceListError ? (
              <p className="flex-1">
                <span className="font-semibold">Recording is unavailable: the sound server is not running.</span> Start
                PulseAudio or PipeWire (signing out and back in starts it on most desktops), then check again.
              </p>
            ) : (
              <p className="flex-1">
                <span className="font-semibold">Recording is unavailable: no microphone found.</span> Connect a
                microphone or turn one on in the sound settings, then check again.
              </p>
            )}
            <button
              type="button"
              className="rounded-md border px-3 py-1"
              disabled={checkingDevices}
              onClick={() => void checkPermissions()}
            >
              Check again
            </button>
          </div>
        )}
        {isProcessing && !isRecording && <ProcessingOverlay message="Finalizing transcription..." />}
        {isSaving && <ProcessingOverlay message="Saving transcript..." />}
        <PoliteStatus
          text={isSaving ? 'Saving transcript...' : isProcessing && !isRecording ? 'Finalizing transcription...' : null}
        />
      </div>
    </div>
  );
}
