import { useEffect, useRef } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';

export const DELETE_TEXT =
  'Delete this meeting from the local meeting library? Its database transcript and summary will be deleted and cannot be restored here. Recording files, recovery copies and CRM publications are not removed. Manage those copies separately.';

export function ConfirmDeleteDialog({
  open,
  title,
  onOpenChange,
  onConfirm,
}: {
  open: boolean;
  // The meeting the dialog deletes, named so that the user knows which one it is.
  title?: string | null;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {/* A confirmation of what cannot be undone, which a screen reader says at once. */}
      <DialogContent role="alertdialog">
        <DialogHeader>
          <DialogTitle>Confirm Delete</DialogTitle>
          {title !== undefined && title !== null && (
            <p className="break-words font-medium" data-slot="delete-meeting-title">
              {`“${title.trim() || 'Untitled meeting'}”`}
            </p>
          )}
          <DialogDescription>{DELETE_TEXT}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button
            variant="destructive"
            onClick={() => {
              onOpenChange(false);
              onConfirm();
            }}
          >
            Delete
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function EditMeetingTitleDialog({
  open,
  title,
  onTitleChange,
  onSave,
  onCancel,
}: {
  open: boolean;
  title: string;
  onTitleChange: (title: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) setTimeout(() => input.current?.focus(), 0);
  }, [open]);
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onCancel()}>
      <DialogContent aria-describedby={undefined}>
        <DialogHeader>
          <DialogTitle>Edit Meeting Title</DialogTitle>
        </DialogHeader>
        <label className="flex flex-col gap-2 text-sm font-medium">
          Meeting Title
          <Input
            ref={input}
            value={title}
            placeholder="Enter meeting title"
            onChange={(e) => onTitleChange(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                onSave();
              }
            }}
          />
        </label>
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            Cancel
          </Button>
          <Button onClick={onSave}>Save</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
