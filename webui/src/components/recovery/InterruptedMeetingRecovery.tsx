// The home page's recovery of interrupted meetings: checks for unsaved recovery copies whenever no
// recording (or its save) runs, opens the dialog by itself once per web view session, and tells the
// user how each recovery ended.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { RecordingStatus, useRecordingState } from '@/contexts/RecordingStateContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { useTranscriptRecovery } from '@/hooks/useTranscriptRecovery';
import { recordingService } from '@/services/recordingService';
import { recoveryStore } from '@/services/recoveryStore';
import { InterruptedMeetingsDialog, RECOVERY_DIALOG_SHOWN_KEY } from './InterruptedMeetingsDialog';

export const SAVED_COPY_RETENTION_HOURS = 24;
export const NAVIGATE_AFTER_RECOVERY_MS = 2000;
const BUSY_STATUSES = [RecordingStatus.STOPPING, RecordingStatus.PROCESSING_TRANSCRIPTS, RecordingStatus.SAVING];

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// The core's own flag: right after a reload the page's recording state has not been learned yet,
// and the copy of a recording that still runs must not be offered.
async function coreIsRecording(): Promise<boolean> {
  try {
    return (await recordingService.isRecording()) === true;
  } catch (error) {
    console.warn('Failed to check recording state before recovery:', error);
    return false;
  }
}

export function InterruptedMeetingRecovery({ navigateDelayMs = NAVIGATE_AFTER_RECOVERY_MS }: { navigateDelayMs?: number }) {
  const recovery = useTranscriptRecovery();
  const { checkForRecoverableTranscripts, recoverableMeetings } = recovery;
  const { isRecording, status } = useRecordingState();
  const { refetchMeetings } = useSidebar();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const navTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (isRecording || BUSY_STATUSES.includes(status)) return;
    let live = true;
    void (async () => {
      try {
        await recoveryStore.deleteSavedMeetings(SAVED_COPY_RETENTION_HOURS);
      } catch (error) {
        console.warn('Failed to delete old recovery copies:', error);
      }
      if (!live || (await coreIsRecording()) || !live) return;
      await checkForRecoverableTranscripts();
    })();
    return () => {
      live = false;
    };
  }, [isRecording, status, checkForRecoverableTranscripts]);

  useEffect(() => {
    if (recoverableMeetings.length === 0) return;
    const store = session();
    if (store?.getItem(RECOVERY_DIALOG_SHOWN_KEY) != null) return;
    setOpen(true);
    store?.setItem(RECOVERY_DIALOG_SHOWN_KEY, 'true');
  }, [recoverableMeetings]);

  useEffect(
    () => () => {
      if (navTimer.current) clearTimeout(navTimer.current);
    },
    [],
  );

  const handleRecover = async (meetingId: string) => {
    const listedBefore = recoverableMeetings.length;
    try {
      const result = await recovery.recoverMeeting(meetingId);
      if (result.recoveryPending) {
        await refetchMeetings();
        return result;
      }
      const target = `/meeting-details?id=${result.meetingId}`;
      toast.success('Meeting recovered successfully!', {
        description:
          result.audioRecoveryStatus.status === 'success'
            ? 'Transcripts and audio recovered'
            : 'Transcripts recovered (no audio available)',
        action: { label: 'View Meeting', onClick: () => navigate(target) },
        duration: 10000,
      });
      await refetchMeetings();
      if (listedBefore <= 1) session()?.removeItem(RECOVERY_DIALOG_SHOWN_KEY);
      if (navTimer.current) clearTimeout(navTimer.current);
      navTimer.current = setTimeout(() => {
        navTimer.current = null;
        navigate(target);
      }, navigateDelayMs);
      return result;
    } catch (error) {
      toast.error('Failed to recover meeting', {
        description:
          error instanceof Error && error.message
            ? error.message
            : typeof error === 'string' && error
              ? error
              : 'Unknown error occurred',
      });
      throw error;
    }
  };

  return (
    <InterruptedMeetingsDialog
      open={open}
      onOpenChange={setOpen}
      meetings={recoverableMeetings}
      onPreview={recovery.loadMeetingTranscripts}
      onRecover={handleRecover}
      onDelete={recovery.deleteRecoverableMeeting}
    />
  );
}
