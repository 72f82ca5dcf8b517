import type { ReactNode } from 'react';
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
  return (
    <div className="flex h-screen w-full justify-center overflow-hidden bg-neutral-50 dark:bg-neutral-950" data-slot="onboarding">
      {/* The bottom band (6 rem) stays clear for a toast at the bottom centre, which would cover the footer. */}
      <div className="flex w-full max-w-xl flex-col px-6 pb-24 pt-8">
        <div className="flex items-center justify-between text-xs font-semibold tracking-[0.2em] text-neutral-500">
          <span>QUORVANTELIX</span>
          <span>STUDIO SETUP</span>
        </div>
        {showIndicator && <StepIndicator current={step} total={totalSteps} />}
        <h1 className="mt-10 text-3xl font-semibold tracking-tight text-neutral-900 dark:text-neutral-50">{title}</h1>
        <p className="mt-3 text-base text-neutral-600 dark:text-neutral-400">{description}</p>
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
