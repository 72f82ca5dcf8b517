import * as DialogPrimitive from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import * as React from 'react';
import { focusIsLost, focusPageHeading, rememberFocus, restoreFocus, type FocusOrigin } from '@/lib/focus';
import { cn } from '@/lib/utils';

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogPortal = DialogPrimitive.Portal;
export const DialogClose = DialogPrimitive.Close;

export const DialogOverlay = React.forwardRef<
  React.ComponentRef<typeof DialogPrimitive.Overlay>,
  React.ComponentPropsWithoutRef<typeof DialogPrimitive.Overlay>
>(({ className, ...props }, ref) => (
  <DialogPrimitive.Overlay ref={ref} className={cn('fixed inset-0 z-50 bg-black/60', className)} {...props} />
));
DialogOverlay.displayName = 'DialogOverlay';

// Gives the focus back as soon as a closed dialog is taken away, before the page is drawn again: the
// primitive gives it back only a task later, and a frame drawn in between shows the focus on the page
// itself (a screen reader announces the whole document). Only a dialog that closes (its content
// marked closed) hands it on; a remount of an open one does not. Its focus trap lets go once the
// commit that removes it has ended, so the hand-off waits for that (a microtask, still before any
// frame); where the trap still held the focus, the primitive's own give-back a task later does it.
function HandFocusOnAsItCloses({ onClose }: { onClose: (content: HTMLElement) => void }) {
  const marker = React.useRef<HTMLSpanElement>(null);
  const latest = React.useRef(onClose);
  latest.current = onClose;
  React.useLayoutEffect(() => {
    const content = marker.current?.closest<HTMLElement>('[role="dialog"], [role="alertdialog"]') ?? null;
    return () => {
      if (!content || content.getAttribute('data-state') !== 'closed') return;
      queueMicrotask(() => {
        if (focusIsLost() || content.contains(document.activeElement)) latest.current(content);
      });
    };
  }, []);
  return <span ref={marker} hidden />;
}

// One opening of a dialog: its content element and what had the focus before it.
interface Opening {
  content: Element;
  origin: FocusOrigin;
  handedOn: boolean;
}

export const DialogContent = React.forwardRef<
  React.ComponentRef<typeof DialogPrimitive.Content>,
  React.ComponentPropsWithoutRef<typeof DialogPrimitive.Content> & { closeLabel?: string }
>(({ className, children, closeLabel = 'Close', onOpenAutoFocus, onCloseAutoFocus, ...props }, ref) => {
  // The dialog keeps the focus inside while open (the primitive's focus trap) and gives it back to
  // what opened it, or to the nearest control there when the opener is hidden or gone. Each opening
  // is its own: the primitive's give-back for a closed one comes a task later, and by then the
  // dialog may be open again (its content a new element) with an opener of its own to remember.
  const opening = React.useRef<Opening | null>(null);
  // A dialog the page opened by itself (no control had the focus) hands it to the page's heading,
  // never to the page itself.
  const giveFocusBack = (origin: FocusOrigin) => {
    if (!restoreFocus(origin) && focusIsLost()) focusPageHeading();
  };
  return (
    <DialogPortal>
      <DialogOverlay />
      <DialogPrimitive.Content
        ref={ref}
        onOpenAutoFocus={(e) => {
          opening.current = { content: e.target as Element, origin: rememberFocus(), handedOn: false };
          onOpenAutoFocus?.(e);
        }}
        onCloseAutoFocus={(e) => {
          const closed = opening.current;
          if (closed && closed.content !== e.target) {
            // An earlier opening's give-back, after the dialog opened again: the focus is the new
            // opening's now.
            e.preventDefault();
            return;
          }
          opening.current = null;
          const handed = closed !== null && closed.handedOn && !focusIsLost();
          if (!handed) onCloseAutoFocus?.(e);
          if (!e.defaultPrevented && closed) {
            e.preventDefault();
            if (!handed) giveFocusBack(closed.origin);
          }
        }}
        className={cn(
          // Never taller or wider than the view: a long dialog scrolls inside, so the control the
          // focus reaches (a wrap to its first) is scrolled into sight.
          'fixed left-1/2 top-1/2 z-50 grid max-h-[calc(100vh-2rem)] w-[calc(100vw-2rem)] max-w-lg -translate-x-1/2 -translate-y-1/2 gap-4 overflow-y-auto',
          'rounded-lg border bg-background p-6 shadow-lg',
          className,
        )}
        {...props}
      >
        {children}
        {!onCloseAutoFocus && (
          <HandFocusOnAsItCloses
            onClose={(content) => {
              const closed = opening.current;
              if (!closed || closed.content !== content) return;
              closed.handedOn = true;
              giveFocusBack(closed.origin);
            }}
          />
        )}
        <DialogPrimitive.Close className="absolute right-4 top-4 rounded-sm opacity-70 hover:opacity-100">
          <X className="size-4" aria-hidden="true" />
          <span className="sr-only">{closeLabel}</span>
        </DialogPrimitive.Close>
      </DialogPrimitive.Content>
    </DialogPortal>
  );
});
DialogContent.displayName = 'DialogContent';

export function DialogHeader({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('flex flex-col space-y-1.5 text-center sm:text-left', className)} {...props} />;
}

export function DialogFooter({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('flex flex-col-reverse sm:flex-row sm:justify-end sm:space-x-2', className)} {...props} />;
}

export const DialogTitle = React.forwardRef<
  React.ComponentRef<typeof DialogPrimitive.Title>,
  React.ComponentPropsWithoutRef<typeof DialogPrimitive.Title>
>(({ className, ...props }, ref) => (
  <DialogPrimitive.Title ref={ref} className={cn('text-lg font-semibold leading-none', className)} {...props} />
));
DialogTitle.displayName = 'DialogTitle';

export const DialogDescription = React.forwardRef<
  React.ComponentRef<typeof DialogPrimitive.Description>,
  React.ComponentPropsWithoutRef<typeof DialogPrimitive.Description>
>(({ className, ...props }, ref) => (
  <DialogPrimitive.Description ref={ref} className={cn('text-sm text-muted-foreground', className)} {...props} />
));
DialogDescription.displayName = 'DialogDescription';
