// The sidebar's buttons: a rail button with its tooltip (collapsed), and a footer row (expanded).
import * as Tooltip from '@radix-ui/react-tooltip';
import type { ReactNode } from 'react';
import { cn } from '@/lib/utils';

export function RailButton({
  label,
  tooltip,
  active,
  disabled,
  onClick,
  className,
  children,
}: {
  label: string;
  tooltip: string;
  active?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label={label}
          aria-current={active ? 'page' : undefined}
          disabled={disabled}
          onClick={onClick}
          className={cn(
            'flex size-11 items-center justify-center rounded-lg text-foreground/80 hover:bg-accent hover:text-foreground disabled:opacity-50',
            active && 'bg-accent text-foreground',
            className,
          )}
        >
          {children}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="right" className="z-50 rounded bg-popover px-2 py-1 text-xs text-popover-foreground shadow">
          {tooltip}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function FooterButton({
  active,
  disabled,
  onClick,
  icon,
  children,
  className,
}: {
  active?: boolean;
  disabled?: boolean;
  onClick: () => void;
  icon: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <button
      type="button"
      aria-current={active ? 'page' : undefined}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        'flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm hover:bg-accent disabled:opacity-50',
        active && 'bg-accent',
        className,
      )}
    >
      {icon}
      {children}
    </button>
  );
}
