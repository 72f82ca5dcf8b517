// The list of interrupted meetings with a preview of the selected one and its three actions.
import { FileAudio, FileX } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import type { RecoverableMeeting } from '@/hooks/useTranscriptRecovery';
import { cn } from '@/lib/utils';
import type { StoredTranscript } from '@/services/recoveryStore';

export const RECOVERY_DIALOG_SHOWN_KEY = 'recovery_dialog_shown';
export const PREVIEW_LINES = 10;
export const DELETE_CONFIRMATION = 'Are you sure you want to delete this meeting? This cannot be undone.';
export const DELETE_FAILED = 'Failed to delete meeting. Please try again.';
export const RECOVER_FAILED = 'Failed to recover meeting. Please try again.';

export interface InterruptedMeetingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  meetings: RecoverableMeeting[];
  onPreview: (meetingId: string) => Promise<StoredTranscript[]>;
  // Resolves with whether the recovery still needs attention; rejects when it failed.
  onRecover: (meetingId: string) => Promise<{ recoveryPending: boolean }>;
  onDelete: (meetingId: string) => Promise<void>;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

// "5 minutes ago", "about 2 hours ago": the distance from `then` to `now` in words.
export function timeAgo(then: number, now = Date.now()): string {
  const seconds = Math.max(0, Math.round((now - then) / 1000));
  const minutes = Math.round(seconds / 60);
  if (seconds < 30) return 'less than a minute ago';
  if (minutes < 45) return `${plural(Math.max(1, minutes), 'minute')} ago`;
  const hours = Math.round(minutes / 60);
  if (minutes < 1440) return `about ${plural(hours, 'hour')} ago`;
  const days = Math.round(minutes / 1440);
  if (days < 30) return `${plural(days, 'day')} ago`;
  const months = Math.round(days / 30);
  if (months < 12) return `${plural(months, 'month')} ago`;
  return `about ${plural(Math.round(days / 365), 'year')} ago`;
}

const two = (n: number) => String(n).padStart(2, '0');

// The time a preview line shows: its wall-clock stamp when that is a date, else its audio position.
export function previewTime(line: StoredTranscript): string {
  const stamp = typeof line.timestamp === 'string' ? line.timestamp : null;
  if (stamp) {
    const date = new Date(stamp);
    if (!Number.isNaN(date.getTime())) return date.toLocaleTimeString();
  }
  const start = line.audio_start_time;
  if (typeof start === 'number' && Number.isFinite(start)) {
    const whole = Math.max(0, Math.floor(start));
    return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
  }
  return '--:--';
}

function removeShownKey(): void {
  try {
    window.sessionStorage.removeItem(RECOVERY_DIALOG_SHOWN_KEY);
  } catch {
    // nothing to forget
  }
}

function AudioIcon({ meeting }: { meeting: RecoverableMeeting }) {
  return meeting.folderPath ? (
    <span title="Audio available" className="text-primary">
      <FileAudio className="size-4" aria-label="Audio available" />
    </span>
  ) : (
    <span title="No audio" className="text-muted-foreground">
      <FileX className="size-4" aria-label="No audio" />
    </span>
  );
}

export function InterruptedMeetingsDialog({
  open,
  onOpenChange,
  meetings,
  onPreview,
  onRecover,
  onDelete,
}: InterruptedMeetingsDialogProps) {
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [preview, setPreview] = useState<StoredTranscript[]>([]);
  const [loadingPreview, setLoadingPreview] = useState(false);
  const [busy, setBusy] = useState<'delete' | 'recover' | null>(null);
  const previewEpoch = useRef(0);

  const select = (meetingId: string) => {
    const epoch = ++previewEpoch.current;
    setSelectedId(meetingId);
    setPreview([]);
    setLoadingPreview(true);
    onPreview(meetingId)
      .then((lines) => {
        if (epoch === previewEpoch.current) setPreview(lines.slice(0, PREVIEW_LINES));
      })
      .catch(() => {
        if (epoch === previewEpoch.current) setPreview([]);
      })
      .finally(() => {
        if (epoch === previewEpoch.current) setLoadingPreview(false);
      });
  };

  // Each opening starts without a selection.
  useEffect(() => {
    if (!open) return;
    previewEpoch.current++;
    setSelectedId(null);
    setPreview([]);
    setLoadingPreview(false);
  }, [open]);

  const selected = meetings.find((m) => m.meetingId === selectedId) ?? null;

  // With entries and nothing (or a removed entry) selected, the newest one is shown.
  useEffect(() => {
    if (open && meetings.length > 0 && !selected) select(meetings[0]!.meetingId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, meetings, selected]);

  const close = () => {
    if (meetings.length === 0) removeShownKey();
    onOpenChange(false);
  };

  const handleDelete = async () => {
    if (!selected || busy) return;
    if (!window.confirm(DELETE_CONFIRMATION)) return;
    setBusy('delete');
    try {
      await onDelete(selected.meetingId);
      setSelectedId(null);
    } catch (error) {
      console.error('Failed to delete meeting:', error);
      window.alert(DELETE_FAILED);
    } finally {
      setBusy(null);
    }
  };

  const handleRecover = async () => {
    if (!selected || busy) return;
    setBusy('recover');
    try {
      const result = await onRecover(selected.meetingId);
      if (!result.recoveryPending) onOpenChange(false);
    } catch {
      window.alert(RECOVER_FAILED);
    } finally {
      setBusy(null);
    }
  };

  const count = meetings.length;
  const description =
    `We found ${count} meeting${count === 1 ? '' : 's'} that ${count === 1 ? 'was' : 'were'} interrupted. ` +
    'Select a meeting to preview and recover it.';
  const rest = selected ? selected.transcriptCount - PREVIEW_LINES : 0;

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())}>
      <DialogContent className="max-w-4xl">
        <DialogHeader>
          <DialogTitle>Recover Interrupted Meetings</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <div className="grid grid-cols-1 gap-4 md:grid-cols-[2fr_3fr]">
          <section aria-label="Interrupted Meetings" className="flex flex-col gap-2">
            <h3 className="text-sm font-semibold">Interrupted Meetings</h3>
            <div className="flex max-h-96 flex-col gap-2 overflow-y-auto p-1">
              {meetings.map((m) => (
                <button
                  key={m.meetingId}
                  type="button"
                  aria-pressed={m.meetingId === selectedId}
                  onClick={() => select(m.meetingId)}
                  className={cn(
                    'flex items-start justify-between gap-2 rounded-md border p-3 text-left text-sm hover:bg-accent',
                    m.meetingId === selectedId && 'border-primary bg-accent',
                  )}
                >
                  <span className="flex min-w-0 flex-col">
                    <span className="truncate font-medium">{m.title}</span>
                    <span className="text-xs text-muted-foreground">{timeAgo(m.lastUpdated)}</span>
                    <span className="text-xs text-muted-foreground">
                      {m.transcriptCount} {m.transcriptCount === 1 ? 'transcript' : 'transcripts'}
                    </span>
                  </span>
                  <AudioIcon meeting={m} />
                </button>
              ))}
            </div>
          </section>
          <section aria-label="Preview" className="flex min-w-0 flex-col gap-2">
            <h3 className="text-sm font-semibold">Preview</h3>
            {!selected ? (
              <p className="text-sm text-muted-foreground">Select a meeting to preview</p>
            ) : (
              <div className="flex flex-col gap-2 text-sm">
                <p className="font-medium">{selected.title}</p>
                <p className="text-xs text-muted-foreground">Started {new Date(selected.startTime).toLocaleString()}</p>
                <p className="text-xs text-muted-foreground">
                  {selected.transcriptCount} {selected.transcriptCount === 1 ? 'transcript' : 'transcripts'} · {selected.folderPath ? 'Audio available' : 'No audio'}
                </p>
                {loadingPreview ? (
                  <p className="text-muted-foreground">Loading preview...</p>
                ) : preview.length === 0 ? (
                  <p className="text-muted-foreground">No transcripts to preview</p>
                ) : (
                  <div className="flex max-h-72 flex-col gap-1 overflow-y-auto rounded-md border p-2" data-testid="recovery-preview">
                    <p className="text-xs text-muted-foreground">
                      Showing first {preview.length} transcript segments (of {selected.transcriptCount} total)
                    </p>
                    {preview.map((line, i) => (
                      <p key={line.id ?? i} className="qv-preview-line">
                        [{previewTime(line)}] {typeof line.text === 'string' ? line.text : ''}
                      </p>
                    ))}
                    {rest > 0 && (
                      <p className="text-xs text-muted-foreground">
                        ... and {rest} more {rest === 1 ? 'transcript' : 'transcripts'}
                      </p>
                    )}
                  </div>
                )}
              </div>
            )}
          </section>
        </div>
        {/* While a delete or a recovery runs the buttons refuse a press but stay focusable, even once
            the meeting leaves the list: a disabled button would drop the focus of the one just pressed
            to the page. */}
        <DialogFooter className="gap-2">
          <Button variant="outline" onClick={() => busy === null && close()} aria-disabled={busy !== null || undefined}>
            Cancel
          </Button>
          <Button
            variant="destructive"
            onClick={() => void handleDelete()}
            disabled={!selected && busy === null}
            aria-disabled={busy !== null || undefined}
          >
            {busy === 'delete' ? 'Deleting...' : 'Delete'}
          </Button>
          <Button
            onClick={() => void handleRecover()}
            disabled={!selected && busy === null}
            aria-disabled={busy !== null || undefined}
          >
            {busy === 'recover' ? 'Recovering...' : 'Recover'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
