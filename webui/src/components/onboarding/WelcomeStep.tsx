import { Check } from 'lucide-react';
import { OnboardingContainer } from '@/components/onboarding/OnboardingContainer';
import { Button } from '@/components/ui/button';
import { useOnboarding } from '@/contexts/OnboardingContext';

const LINES = [
  'Local processing is available',
  'Cloud AI and CRM connections are optional',
  'Core recording works without a cloud account',
];

export function WelcomeStep({ totalSteps }: { totalSteps: number }) {
  const { goNext } = useOnboarding();
  return (
    <OnboardingContainer
      title="Good conversations deserve your attention."
      description="Record and transcribe locally. Choose how summaries and integrations run."
      step={1}
      totalSteps={totalSteps}
      footer={
        <>
          <Button className="w-full" size="lg" onClick={goNext}>
            Get Started
          </Button>
          <p className="mt-3 text-center text-xs text-muted-foreground">Choose your devices, models and privacy preferences.</p>
        </>
      }
    >
      <ul className="space-y-3 rounded-xl border bg-card p-5 text-card-foreground">
        {LINES.map((line) => (
          <li key={line} className="flex items-center gap-3 text-sm">
            <Check className="h-4 w-4 text-emerald-600" aria-hidden="true" />
            {line}
          </li>
        ))}
      </ul>
    </OnboardingContainer>
  );
}
