// The first-launch setup shown in place of the main window: welcome, the overview of the two model
// downloads, their progress, and on macOS the audio permissions.
import { DownloadProgressStep } from '@/components/onboarding/DownloadProgressStep';
import { PermissionsStep } from '@/components/onboarding/PermissionsStep';
import { SetupOverviewStep } from '@/components/onboarding/SetupOverviewStep';
import { WelcomeStep } from '@/components/onboarding/WelcomeStep';
import { useOnboarding } from '@/contexts/OnboardingContext';
import { useState } from 'react';
import { platformOf } from '@/hooks/usePlatform';

export function OnboardingFlow() {
  const { currentStep } = useOnboarding();
  // Shown only after the page has loaded (never pre-rendered), so the user agent is there at once.
  const [isMac] = useState(() => platformOf(navigator.userAgent) === 'macos');
  const totalSteps = isMac ? 4 : 3;
  switch (currentStep) {
    case 1:
      return <WelcomeStep totalSteps={totalSteps} />;
    case 2:
      return <SetupOverviewStep totalSteps={totalSteps} />;
    case 4:
      // The permissions step exists on macOS only; elsewhere the downloads are the last step.
      if (isMac) return <PermissionsStep totalSteps={totalSteps} />;
      return <DownloadProgressStep totalSteps={totalSteps} isMac={false} />;
    default:
      return <DownloadProgressStep totalSteps={totalSteps} isMac={isMac} />;
  }
}
