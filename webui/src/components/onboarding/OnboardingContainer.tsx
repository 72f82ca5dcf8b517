import { useEffect, useRef, type ReactNode } from 'react';
import { focusIsLost, moveFocus } from '@/lib/focus';
import { StepIndicator } from '@/components/onboarding/StepIndicator';

// The frame of every onboarding screen: the studio line, the step dots (steps 2 and 3), a title, a
// description, the screen's content and its footer. The content scrolls when the window is short; the
// footer (the button that moves on) stays below it, always in view.
export function OnboardingContainer({
  title,
  description,
  step,
  totalSteps,
  showIndicator = false,
  children,
  footer,
}: {
  title: string;
  description: string;
  step: number;
  totalSteps: number;
  showIndicator?: boolean;
  children: ReactNode;
  footer?: ReactNode;
}) {
  // A step's button goes with its step: the next step's title takes the focus, so the keyboard goes
  // on from the top of the new step and a screen reader says which it is.
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focusIsLost()) moveFocus(headingRef.current);
  }, [step]);
  return (
    <div className="flex h-screen w-full justify-center overflow-hidden bg-background" data-slot="onboarding">
      {/* The bottom band (6 rem) stays clear for a toast at the bottom centre, which would cover the footer. */}
      <div className="flex w-full max-w-xl flex-col px-6 pb-24 pt-8">
        <div className="flex items-center justify-between text-xs font-semibold tracking-[0.2em] text-muted-foreground">
          <span>QUORVANTELIX</span>
          <span>STUDIO SETUP</span>
        </div>
        {showIndicator && <StepIndicator current={step} total={totalSteps} />}
        <h1 ref={headingRef} tabIndex={-1} className="mt-10 text-3xl font-semibold tracking-tight text-foreground">{title}</h1>
        <p className="mt-3 text-base text-muted-foreground">{description}</p>
        <div className="mt-8 min-h-0 flex-1 overflow-y-auto" data-slot="onboarding-content">
          {children}
        </div>
        {footer && (
          <div className="shrink-0 pt-6" data-slot="onboarding-footer">
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
