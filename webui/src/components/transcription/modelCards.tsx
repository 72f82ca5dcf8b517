// What the Whisper and Parakeet model managers share: the status helpers, the progress throttle, the
// size format, the toasts and the parts of a model card.
import type { ReactNode } from 'react';
import { toast } from 'sonner';
import { Button } from '@/components/ui/button';
import { downloadErrorText } from '@/lib/modelDownloads';
import { formatModelSize } from '@/lib/modelSize';
import { cn } from '@/lib/utils';
import { configService } from '@/services/configService';
import type { ModelStatus } from '@/services/whisperService';

export type { ModelStatus } from '@/services/whisperService';

export const PROGRESS_THROTTLE_MS = 300;
export const PROGRESS_THROTTLE_POINTS = 5;

export function downloadProgressOf(status: ModelStatus): number | null {
  return typeof status === 'object' && 'Downloading' in status ? status.Downloading.progress : null;
}
export const isAvailable = (status: ModelStatus) => status === 'Available';
export const isCorrupted = (status: ModelStatus) => typeof status === 'object' && 'Corrupted' in status;
export const errorOf = (status: ModelStatus) => (typeof status === 'object' && 'Error' in status ? status.Error : null);
export const downloading = (progress: number): ModelStatus => ({ Downloading: { progress } });

export interface ShownProgress {
  progress: number;
  at: number;
}

// Whether a progress value is worth drawing: the first one, one after a pause, or a big enough move.
// When it is, the value is recorded as the last one shown.
export function takeProgress(records: Map<string, ShownProgress>, name: string, progress: number, now: number): boolean {
  const last = records.get(name);
  const show =
    !last || now - last.at > PROGRESS_THROTTLE_MS || Math.abs(progress - last.progress) >= PROGRESS_THROTTLE_POINTS;
  if (show) records.set(name, { progress, at: now });
  return show;
}

export { formatModelSize };

export function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error || null;
  if (error instanceof Error) return error.message || null;
  return null;
}

export function ProgressBlock({
  progress,
  cancelling,
  sizeMb,
  onCancel,
}: {
  progress: number;
  cancelling: boolean;
  sizeMb: number;
  onCancel: () => void;
}) {
  const percent = Math.round(progress);
  return (
    <div className="mt-3 flex flex-col gap-1 text-sm" data-progress={percent}>
      <div className="flex items-center justify-between">
        <span>{cancelling ? 'Cancelling…' : `Downloading... ${percent}%`}</span>
        {cancelling ? (
          <span className="text-xs text-muted-foreground">Cancellation requested</span>
        ) : (
          <Button variant="ghost" size="sm" title="Cancel download" onClick={onCancel}>
            Cancel
          </Button>
        )}
      </div>
      <div className="h-1.5 overflow-hidden rounded bg-muted">
        <div className="h-full bg-primary transition-[width] duration-300" style={{ width: `${percent}%` }} />
      </div>
      <span className="text-xs text-muted-foreground">
        {sizeMb > 0 ? `${formatModelSize((sizeMb * progress) / 100)} / ${formatModelSize(sizeMb)}` : 'Downloading...'}
      </span>
    </div>
  );
}

export interface CardActionHandlers {
  onDownload: () => void;
  onDelete: () => void;
}

// The card's side by status: ready (with delete on hover), download, retry, or damaged with delete and
// re-download.
export function CardActions({ status, onDownload, onDelete }: { status: ModelStatus } & CardActionHandlers) {
  if (isAvailable(status)) {
    return (
      <div className="flex items-center gap-2 text-sm">
        <span className="size-2 rounded-full bg-green-500" aria-hidden="true" />
        <span>Ready</span>
        <Button
          variant="ghost"
          size="sm"
          title="Delete model to free up space"
          aria-label="Delete model to free up space"
          className="opacity-0 group-hover:opacity-100 focus:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            onDelete();
          }}
        >
          🗑
        </Button>
      </div>
    );
  }
  const stop = (f: () => void) => (e: React.MouseEvent) => {
    e.stopPropagation();
    f();
  };
  if (status === 'Missing')
    return (
      <Button size="sm" onClick={stop(onDownload)}>
        Download
      </Button>
    );
  if (errorOf(status) !== null)
    return (
      <Button size="sm" variant="outline" onClick={stop(onDownload)}>
        Retry
      </Button>
    );
  if (isCorrupted(status))
    return (
      <div className="flex items-center gap-2">
        <span className="text-sm text-amber-700" title="Its files are damaged: download it again, or delete it.">
          Damaged
        </span>
        <Button size="sm" variant="destructive" onClick={stop(onDelete)}>
          Delete
        </Button>
        <Button size="sm" variant="outline" onClick={stop(onDownload)}>
          Re-download
        </Button>
      </div>
    );
  return null;
}

export function ModelCard({
  name,
  selected,
  available,
  onPick,
  header,
  children,
}: {
  name: string;
  selected: boolean;
  available: boolean;
  onPick: () => void;
  header: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div
      role="group"
      aria-label={name}
      data-model={name}
      onClick={available ? onPick : undefined}
      className={cn(
        'group rounded-lg border p-3',
        available && 'cursor-pointer hover:bg-accent/50',
        selected && available && 'border-primary',
      )}
    >
      {header}
      {children}
    </div>
  );
}

export function SkeletonCards({ count }: { count: number }) {
  return (
    <div role="status" aria-label="Loading models" className="flex flex-col gap-2">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="h-16 animate-pulse rounded-lg bg-muted" />
      ))}
    </div>
  );
}

export function LoadError({ text }: { text: string }) {
  return (
    <div role="alert" className="rounded-lg border border-destructive p-3 text-sm">
      <p className="font-medium">Failed to load models</p>
      <p className="text-muted-foreground">{text}</p>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// The managers' shared steps and toasts.

export function loadFailedText(error: unknown): string {
  const text = messageOf(error);
  toast.error('Failed to load transcription models', { description: text ?? 'Unknown error', duration: 5000 });
  return text ?? 'Failed to load models';
}

export function toastDownloadStarted(name: string): void {
  toast.info(`Downloading ${name}...`, { description: 'This may take a few minutes', duration: 5000 });
}

export function toastReady(icon: string, label: string): void {
  toast.success(`${icon} ${label} ready!`, { description: 'Model downloaded and ready to use', duration: 4000 });
}

export function toastDownloadFailed(name: string, error: string | undefined, retry: () => void): void {
  toast.error(`Failed to download ${name}`, {
    description: error ? downloadErrorText(error, 'Retry') : undefined,
    duration: 6000,
    action: { label: 'Retry', onClick: retry },
  });
}

export function toastCancelAnswer(name: string, answer: string): void {
  if (answer !== 'pending') return;
  toast.info(`Cancelling ${name}...`, {
    description: 'The download is still shutting down. Retry will be available when cleanup completes.',
    duration: 4000,
  });
}

export function toastCancelFailed(error: unknown): void {
  toast.error('Failed to cancel download', { description: messageOf(error) ?? 'Unknown error', duration: 4000 });
}

export interface PickProps {
  selectedModel?: string;
  onModelSelect?: (name: string) => void;
  autoSave?: boolean;
}

// Runs the pick callback and, with auto-save, stores the pick as the transcript configuration.
export async function pickAndSave(provider: string, props: PickProps, name: string): Promise<void> {
  if (!props.onModelSelect) return;
  props.onModelSelect(name);
  if (!props.autoSave) return;
  try {
    await configService.saveTranscriptConfig(provider, name, null);
  } catch (e) {
    console.error('Failed to save model selection:', e);
  }
}

export function pickWithToast(provider: string, props: PickProps, name: string): void {
  void pickAndSave(provider, props, name);
  toast.success(`Switched to ${name}`, { duration: 3000 });
}

// Deletes a model and shows the reloaded list; deleting the chosen model clears the choice.
export async function deleteModel<T>(
  name: string,
  props: PickProps,
  engine: { deleteCorruptedModel: (name: string) => Promise<void>; getAvailableModels: () => Promise<T[]> },
  show: (list: T[]) => void,
): Promise<void> {
  try {
    await engine.deleteCorruptedModel(name);
    show(await engine.getAvailableModels());
    toast.success(`${name} deleted`, { description: 'Model removed to free up space', duration: 3000 });
    if (name === props.selectedModel) props.onModelSelect?.('');
  } catch (e) {
    console.error('Failed to delete model:', e);
    toast.error(`Failed to delete ${name}`, { description: messageOf(e) ?? 'Delete failed', duration: 4000 });
  }
}
