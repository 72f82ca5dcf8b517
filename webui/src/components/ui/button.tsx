import { Slot } from '@radix-ui/react-slot';
import * as React from 'react';
import { cn } from '@/lib/utils';

const VARIANTS = {
  default: 'bg-primary text-primary-foreground hover:bg-primary/90',
  destructive: 'bg-destructive text-destructive-foreground hover:bg-destructive/90',
  outline: 'border border-input bg-background hover:bg-accent hover:text-accent-foreground',
  secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/80',
  ghost: 'hover:bg-accent hover:text-accent-foreground',
  link: 'text-primary underline-offset-4 hover:underline',
  green: 'bg-emerald-600 text-white hover:bg-emerald-700',
  blue: 'bg-sky-600 text-white hover:bg-sky-700',
  red: 'bg-red-600 text-white hover:bg-red-700',
  gray: 'bg-neutral-500 text-white hover:bg-neutral-600',
} as const;

const SIZES = {
  default: 'h-10 px-4 py-2',
  sm: 'h-9 rounded-md px-3',
  lg: 'h-11 rounded-md px-8',
  icon: 'h-10 w-10',
} as const;

export type ButtonVariant = keyof typeof VARIANTS;
export type ButtonSize = keyof typeof SIZES;

export function buttonVariants({ variant = 'default', size = 'default', className }: {
  variant?: ButtonVariant;
  size?: ButtonSize;
  className?: string;
} = {}): string {
  return cn(
    'inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-colors',
    // The offset keeps the ring apart from a button of the ring's own colour (the primary ones).
    'focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background',
    'disabled:pointer-events-none disabled:opacity-50 aria-disabled:opacity-50',
    VARIANTS[variant],
    SIZES[size],
    className,
  );
}

export interface ButtonProps extends React.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  asChild?: boolean;
}

// A button disabled while it holds the focus (its own action running, say) stays focusable until the
// focus leaves it, marked aria-disabled and refusing every press: a disabled control drops the focus
// to the page, where a keyboard user starts again from the top and a screen reader reads the whole
// document.
export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, size, asChild = false, disabled, onClick, onFocus, onBlur, ...props }, ref) => {
    const Comp = asChild ? Slot : 'button';
    const [focused, setFocused] = React.useState(false);
    const held = Boolean(disabled) && focused && !asChild;
    return (
      <Comp
        ref={ref}
        className={buttonVariants({ variant, size, className })}
        {...props}
        disabled={held ? undefined : disabled}
        aria-disabled={held ? true : props['aria-disabled']}
        onClick={(e: React.MouseEvent<HTMLButtonElement>) => {
          if (held) {
            e.preventDefault();
            return;
          }
          onClick?.(e);
        }}
        onFocus={(e: React.FocusEvent<HTMLButtonElement>) => {
          setFocused(true);
          onFocus?.(e);
        }}
        onBlur={(e: React.FocusEvent<HTMLButtonElement>) => {
          setFocused(false);
          onBlur?.(e);
        }}
      />
    );
  },
);
Button.displayName = 'Button';
