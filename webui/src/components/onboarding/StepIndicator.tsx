import { Check, Download, ListChecks, ShieldCheck, Sparkles, type LucideIcon } from 'lucide-react';
import { Fragment } from 'react';
import { useOnboarding } from '@/contexts/OnboardingContext';
import { cn } from '@/lib/utils';

const ICONS: LucideIcon[] = [Sparkles, ListChecks, Download, ShieldCheck];

// One dot per step: done steps (green, clickable), the current one (large, dark, with its icon) and
// later ones (small, grey).
export function StepIndicator({ current, total }: { current: number; total: number }) {
  const { goToStep } = useOnboarding();
  return (
    <ol className="mt-8 flex items-center" aria-label="Setup steps">
      {Array.from({ length: total }, (_, i) => {
        const step = i + 1;
        const Icon = ICONS[i] ?? Sparkles;
        return (
          <Fragment key={step}>
            {i > 0 && <li aria-hidden="true" className={cn('mx-2 h-px flex-1', step <= current ? 'bg-emerald-500' : 'bg-border')} />}
            <li data-step={step}>
              {step < current ? (
                <button
                  type="button"
                  onClick={() => goToStep(step)}
                  aria-label={`Go to step ${step}`}
                  className="flex h-7 w-7 items-center justify-center rounded-full bg-emerald-500 text-white"
                >
                  <Check className="h-4 w-4" aria-hidden="true" />
                </button>
              ) : step === current ? (
                <span
                  aria-current="step"
                  className="flex h-9 w-9 items-center justify-center rounded-full bg-foreground text-background"
                >
                  <Icon className="h-4 w-4" aria-hidden="true" />
                </span>
              ) : (
                <span className="block h-3 w-3 rounded-full bg-muted-foreground/40" />
              )}
            </li>
          </Fragment>
        );
      })}
    </ol>
  );
}
