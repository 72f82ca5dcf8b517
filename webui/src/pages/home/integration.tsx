// The home page's plug point for the post-processing that runs after a stop (waits for the last
// lines, saves the meeting, opens it), shared across pages and mounted once by the root layout.
import { useRecordingPostProcessing } from '@/contexts/RecordingPostProcessingContext';

export interface HomePostProcessing {
  handleRecordingStop: (save?: boolean) => void | Promise<void>;
  setIsStopping: (flag: boolean) => void;
}

export function useHomePostProcessing(): HomePostProcessing {
  return useRecordingPostProcessing();
}
