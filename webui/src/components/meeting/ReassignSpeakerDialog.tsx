// Moves a run of same-speaker lines of a saved meeting to another speaker, or to a new one.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { playerTime } from '@/components/meeting/RecordingPlayer';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { newSpeakerKey, reassignTargets, type RunCandidate } from '@/lib/speakerCorrections';
import { defaultSpeakerLabel } from '@/lib/speakers';
import { cn, counted, errorText } from '@/lib/utils';
import { transcriptEditService } from '@/services/transcriptEditService';

const NEW = '__new__';

export interface ReassignSpeakerDialogProps {
  meetingId: string;
  segmentId: string | null;
  candidates: RunCandidate[];
  available: string[];
  speakerNames: Record<string, string>;
  onClose: () => void;
  onDone: () => Promise<unknown> | unknown;
}

export function ReassignSpeakerDialog({
  meetingId,
  segmentId,
  candidates,
  available,
  speakerNames,
  onClose,
  onDone,
}: ReassignSpeakerDialogProps) {
  const clicked = Math.max(0, candidates.findIndex((c) => c.id === segmentId));
  const [range, setRange] = useState<[number, number]>([clicked, clicked]);
  const [target, setTarget] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const candidateIds = candidates.map((c) => c.id).join('\n');
  // Closed, the dialog leaves the focus on the line it was opened from (its button hides with the
  // line's other actions while the focus is away).
  const openedFrom = useRef<string | null>(null);
  if (segmentId !== null) openedFrom.current = segmentId;
  const backToLine = (e: Event) => {
    const line = openedFrom.current ? document.getElementById(`segment-${openedFrom.current}`) : null;
    if (!line) return;
    e.preventDefault();
    line.focus({ preventScroll: true });
  };

  useEffect(() => {
    setRange([clicked, clicked]);
    setTarget(null);
    setNewName('');
    setError(null);
    // A new opening or a changed run starts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [segmentId, candidateIds]);

  // The passage the user picked is marked and brought into view in a long run's list on each opening.
  const clickedId = candidates[clicked]?.id ?? null;
  const showClicked = useCallback(
    (row: HTMLLIElement | null) => row?.scrollIntoView?.({ block: 'nearest' }),
    // A new ref for each opening and each picked passage, so the list scrolls then and not on every edit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [segmentId, clickedId],
  );

  const nameOf = (key: string) => speakerNames[key] ?? defaultSpeakerLabel(key) ?? key;
  const runKey = candidates[0]?.key ?? null;
  const targets = useMemo(() => reassignTargets(available, runKey), [available, runKey]);
  const newKey = newSpeakerKey(available);
  const [from, to] = range;
  const selected = candidates.slice(from, to + 1);
  const count = selected.length;

  const description = [
    `${count} ${count === 1 ? 'segment' : 'segments'} · ${playerTime(selected[0]?.start ?? Number.NaN)}–${playerTime(
      selected.at(-1)?.start ?? Number.NaN,
    )}`,
    runKey ? ` · currently ${nameOf(runKey)}` : '',
  ].join('');

  const confirm = async () => {
    const key = target === NEW ? newKey : target;
    if (!key || count === 0) return;
    setWorking(true);
    setError(null);
    try {
      if (target === NEW && newName.trim()) {
        await transcriptEditService.setSpeakerName(meetingId, newKey, newName.trim());
      }
      await transcriptEditService.assignSpeaker(
        meetingId,
        selected.map((c) => c.id),
        key,
      );
      await onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };

  const chip = (value: string, label: string) => (
    <button
      key={value}
      type="button"
      aria-pressed={target === value}
      onClick={() => setTarget(value)}
      className={cn('rounded-full border px-3 py-1 text-sm', target === value && 'bg-primary text-primary-foreground')}
    >
      {label}
    </button>
  );

  return (
    <Dialog open={segmentId !== null} onOpenChange={(open) => !open && !working && onClose()}>
      <DialogContent onCloseAutoFocus={backToLine}>
        <DialogHeader>
          <DialogTitle>Reassign speaker</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <p className="text-sm font-medium">Reassign to</p>
          <div className="flex flex-wrap gap-2">
            {targets.map((key) => chip(key, nameOf(key)))}
            {chip(NEW, '+ New speaker')}
          </div>
          {target === NEW && (
            <Input
              aria-label="Name for the new speaker"
              placeholder={defaultSpeakerLabel(newKey) ?? newKey}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
            />
          )}
          {target !== null && (
            <p className="text-xs text-muted-foreground" data-slot="reassign-spread">
              {`Identify speakers may later give ${
                target === NEW ? newName.trim() || (defaultSpeakerLabel(newKey) ?? newKey) : nameOf(target)
              } every unnamed passage in the same voice; passages you reassigned or named keep theirs.`}
            </p>
          )}
          {candidates.length > 1 && (
            <button type="button" className="self-start text-sm underline" onClick={() => setRange([0, candidates.length - 1])}>
              {`Select all ${counted(candidates.length, 'passage')} in this same-speaker run`}
            </button>
          )}
          <ul className="max-h-64 overflow-y-auto text-sm">
            {candidates.map((c, i) => (
              <li
                key={c.id}
                ref={i === clicked ? showClicked : undefined}
                aria-current={i === clicked ? 'true' : undefined}
                className={cn(
                  'flex items-start gap-2 py-1',
                  i === clicked && 'border-l-2 border-primary pl-1 font-medium',
                  (i < from || i > to) && 'opacity-40',
                )}
              >
                <span className="tabular-nums">{playerTime(c.start ?? Number.NaN)}</span>
                <span className="flex-1">{c.text}</span>
                <button
                  type="button"
                  title="Start the range here"
                  aria-label={`start the range at ${playerTime(c.start ?? Number.NaN)}`}
                  className="text-xs underline"
                  onClick={() => setRange(([, end]) => [i, Math.max(end, i)])}
                >
                  start
                </button>
                <button
                  type="button"
                  title="End the range here"
                  aria-label={`end the range at ${playerTime(c.start ?? Number.NaN)}`}
                  className="text-xs underline"
                  onClick={() => setRange(([begin]) => [Math.min(begin, i), i])}
                >
                  end
                </button>
              </li>
            ))}
          </ul>
          {error && <p className="text-sm text-destructive">{error}</p>}
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onClose} disabled={working}>
            Cancel
          </Button>
          <Button onClick={() => void confirm()} disabled={working || target === null || count === 0}>
            {working ? 'Reassigning…' : `Reassign ${count}`}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
