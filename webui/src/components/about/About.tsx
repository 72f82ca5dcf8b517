import * as Tooltip from '@radix-ui/react-tooltip';
import { Info } from 'lucide-react';
import { AboutPanel } from '@/components/about/AboutPanel';
import { VisuallyHidden } from '@/components/about/VisuallyHidden';
import { Dialog, DialogContent, DialogTitle, DialogTrigger } from '@/components/ui/dialog';
import { cn } from '@/lib/utils';

function AboutDialog({ title, trigger }: { title: string; trigger: React.ReactNode }) {
  return (
    <Dialog>
      <DialogTrigger asChild>{trigger}</DialogTrigger>
      <DialogContent className="max-w-2xl" aria-describedby={undefined}>
        <DialogTitle asChild>
          <VisuallyHidden>{title}</VisuallyHidden>
        </DialogTitle>
        <AboutPanel />
      </DialogContent>
    </Dialog>
  );
}

// The brand button at the top of the sidebar; the rail shows only the mark. The caption stands under
// it outside the button, so the button's name holds all the words it shows.
export const LOGO_LABEL = 'About Quorvantelix v2';
export function Logo({ collapsed }: { collapsed: boolean }) {
  const button = (
    <AboutDialog
      title={LOGO_LABEL}
      trigger={
        <button type="button" aria-label={LOGO_LABEL} className="flex items-center gap-2 rounded-lg text-left hover:opacity-90">
          <span
            aria-hidden="true"
            className="flex size-10 items-center justify-center rounded-lg bg-primary text-sm font-bold text-primary-foreground"
          >
            ◉
          </span>{' '}
          {!collapsed && (
            <span className="flex items-center gap-1.5 font-semibold leading-tight">
              Quorvantelix{' '}
              <span className="rounded bg-primary/20 px-1 text-[10px] font-semibold text-foreground">v2</span>
            </span>
          )}
        </button>
      }
    />
  );
  if (collapsed) return button;
  return (
    <div className="flex flex-col gap-0.5">
      {button}
      <span className="qv-label pl-12 text-[10px] uppercase leading-tight tracking-wide text-muted-foreground">
        YOUR CONVERSATION STUDIO
      </span>
    </div>
  );
}

export function About({ collapsed }: { collapsed: boolean }) {
  return (
    <Tooltip.Root>
      <AboutDialog
        title="About Quorvantelix"
        trigger={
          <Tooltip.Trigger asChild>
            <button
              type="button"
              aria-label={collapsed ? 'About' : undefined}
              className={cn(
                'flex items-center gap-2 rounded-lg px-3 py-2 text-sm hover:bg-accent',
                collapsed && 'size-11 justify-center px-0',
              )}
            >
              <Info className="size-5" aria-hidden="true" />
              {!collapsed && 'About'}
            </button>
          </Tooltip.Trigger>
        }
      />
      <Tooltip.Portal>
        <Tooltip.Content side="right" className="z-50 rounded bg-popover px-2 py-1 text-xs text-popover-foreground shadow">
          About Quorvantelix
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
