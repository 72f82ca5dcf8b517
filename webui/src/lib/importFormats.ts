// The audio and video files an import accepts, and how the import dialog prints a file's facts.

export const SUPPORTED_IMPORT_EXTENSIONS: readonly { ext: string; label: string }[] = [
  { ext: 'mp4', label: 'MP4' },
  { ext: 'm4a', label: 'M4A' },
  { ext: 'wav', label: 'WAV' },
  { ext: 'mp3', label: 'MP3' },
  { ext: 'flac', label: 'FLAC' },
  { ext: 'ogg', label: 'OGG' },
  { ext: 'aac', label: 'AAC' },
  { ext: 'mkv', label: 'MKV' },
  { ext: 'webm', label: 'WebM' },
  { ext: 'wma', label: 'WMA' },
];

export const SUPPORTED_FORMATS_TEXT = SUPPORTED_IMPORT_EXTENSIONS.map((e) => e.label).join(', ');

// What the import dialog opens with: a path from the window's own drop, or a file the browser
// dropped (sent to the core when the dialog takes it).
export type ImportChoice = string | File;

// Whether a path names an importable file: the text after its last "." (any case) is listed.
export function isImportablePath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot < 0) return false;
  const ext = path.slice(dot + 1).toLowerCase();
  return SUPPORTED_IMPORT_EXTENSIONS.some((e) => e.ext === ext);
}

// h:mm:ss from one hour on, else m:ss; seconds rounded down.
export function formatImportDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatImportSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}
