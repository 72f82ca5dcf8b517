import * as Tooltip from '@radix-ui/react-tooltip';
import { Info } from 'lucide-react';
import { OnboardingContainer } from '@/components/onboarding/OnboardingContainer';
import { Button } from '@/components/ui/button';
import { useOnboarding } from '@/contexts/OnboardingContext';
import { appService } from '@/services/appService';

// Where users report problems with the program.
export const ISSUE_TRACKER_URL = 'https://github.com/morvek/quorvantelix/issues';

const EXTERNAL_PROVIDERS_NOTE =
  'You can also select external AI providers like OpenAI, Claude, or Ollama for summary generation in settings.';

export function SetupOverviewStep({ totalSteps }: { totalSteps: number }) {
  const { goNext } = useOnboarding();
  const openTracker = () =>
    appService
      .openExternalUrl(ISSUE_TRACKER_URL)
      .catch((error: unknown) => console.error('Failed to open the issue tracker:', error));
  return (
    <OnboardingContainer
      title="Setup Overview"
      description="Quorvantelix requires that you download the Transcription & Summarization AI models for the software to work."
      step={2}
      totalSteps={totalSteps}
      showIndicator
      footer={
        <>
          <Button className="w-full" size="lg" onClick={goNext}>
            {"Let's Go"}
          </Button>
          <div className="mt-4 text-center">
            <button type="button" className="text-sm text-muted-foreground underline underline-offset-4" onClick={openTracker}>
              Report issues on GitHub
            </button>
          </div>
        </>
      }
    >
      <ol className="space-y-3 rounded-xl border bg-card p-5 text-sm text-card-foreground">
        <li>{'Step 1 :  Download Transcription Engine'}</li>
        <li className="flex items-center gap-2">
          {'Step 2 :  Download Summarization Engine'}
          <Tooltip.Root>
            <Tooltip.Trigger asChild>
              <button type="button" aria-label={EXTERNAL_PROVIDERS_NOTE} className="text-muted-foreground">
                <Info className="h-4 w-4" aria-hidden="true" />
              </button>
            </Tooltip.Trigger>
            <Tooltip.Portal>
              <Tooltip.Content className="max-w-xs rounded-md bg-neutral-900 px-3 py-2 text-xs text-white" sideOffset={6}>
                {EXTERNAL_PROVIDERS_NOTE}
              </Tooltip.Content>
            </Tooltip.Portal>
          </Tooltip.Root>
        </li>
      </ol>
    </OnboardingContainer>
  );
}
