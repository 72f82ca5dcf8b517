import { useEffect } from 'react';
import { recordingService } from '@/services/recordingService';

export const RECORDING_SYNC_MS = 1000;

// Keeps the page's own recording flag in line with the core's: after a reload during a recording
// the page learns within a second that a recording runs; a recording ended elsewhere clears it.
export function useBackendRecordingSync(
  pageRecording: boolean,
  setPageRecording: (flag: boolean) => void,
  setIsMeetingActive: (flag: boolean) => void,
  intervalMs: number = RECORDING_SYNC_MS,
): void {
  useEffect(() => {
    let live = true;
    const check = async () => {
      try {
        const recording = await recordingService.isRecording();
        if (!live) return;
        if (recording && !pageRecording) {
          setPageRecording(true);
          setIsMeetingActive(true);
        } else if (!recording && pageRecording) {
          setPageRecording(false);
        }
      } catch (error) {
        console.error('Failed to check recording state:', error);
      }
    };
    void check();
    const timer = setInterval(() => void check(), intervalMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pageRecording, setPageRecording, setIsMeetingActive, intervalMs]);
}
