// Client of the core's audio import and re-transcription commands and their events.
import {
  discardUpload,
  invoke,
  listen,
  offersBrowserFiles,
  onDragDropEvent,
  uploadFile,
  type DragDropEvent,
  type UnlistenFn,
  type UploadedFile,
} from '@/core/bridge';
import type { TranscriptionEngine } from '@/engines';

export type { DragDropEvent };

export interface AudioFileInfo {
  path: string;
  filename: string;
  duration_seconds: number;
  size_bytes: number;
  format: string;
}

export interface ImportProgress {
  stage: string;
  progress_percentage: number;
  message: string;
}

export interface ImportComplete {
  meeting_id: string;
  title: string;
  segments_count: number;
  duration_seconds: number;
}

export interface ImportError {
  error: string;
}

export interface StartImportArgs {
  sourcePath: string;
  title: string;
  language: string | null;
  model: string | null;
  provider: string | null;
}

export interface RetranscriptionProgress extends ImportProgress {
  meeting_id: string;
}

export interface RetranscriptionComplete {
  meeting_id: string;
  segments_count: number;
  duration_seconds: number;
}

export interface RetranscriptionError {
  meeting_id: string;
  error: string;
}

export interface StartRetranscriptionArgs {
  meetingId: string;
  meetingFolderPath: string;
  language: string | null;
  model: string | null;
  provider: string | null;
}

export interface RecognitionModel {
  name: string;
  status?: unknown;
  size_mb?: number;
}

const on =
  <T>(event: string) =>
  (h: (payload: T) => void): Promise<UnlistenFn> =>
    listen<T>(event, (e) => h(e.payload));

export const importService = {
  // The window shell's file drags over the page (enter, leave, drop with the dropped paths).
  onFileDrag: (h: (event: DragDropEvent) => void): Promise<UnlistenFn> => onDragDropEvent(h),
  selectAndValidate: () => invoke<AudioFileInfo | null>('select_and_validate_audio_command'),
  validate: (path: string) => invoke<AudioFileInfo>('validate_audio_file_command', { path }),
  // In a browser: the file chosen there is sent to the core, whose copy stands for the chosen path.
  offersBrowserFiles,
  upload: (file: File): Promise<UploadedFile> => uploadFile('audio', file),
  discardUpload,
  start: (args: StartImportArgs) => invoke<void>('start_import_audio_command', { ...args }),
  cancel: () => invoke<void>('cancel_import_command'),
  onProgress: on<ImportProgress>('import-progress'),
  onComplete: on<ImportComplete>('import-complete'),
  onError: on<ImportError>('import-error'),

  // The models of a local engine, by its model-list command.
  recognitionModels: (engine: Pick<TranscriptionEngine, 'commands'>) =>
    invoke<RecognitionModel[]>(engine.commands.listModels),

  startRetranscription: (args: StartRetranscriptionArgs) =>
    invoke<void>('start_retranscription_command', { ...args }),
  cancelRetranscription: () => invoke<void>('cancel_retranscription_command'),
  onRetranscriptionProgress: on<RetranscriptionProgress>('retranscription-progress'),
  onRetranscriptionComplete: on<RetranscriptionComplete>('retranscription-complete'),
  onRetranscriptionError: on<RetranscriptionError>('retranscription-error'),
};
