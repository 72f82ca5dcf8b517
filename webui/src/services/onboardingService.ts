// Client of the core's onboarding commands.
import { invoke } from '@/core/bridge';

export interface OnboardingRecord {
  completed?: boolean;
}

export const onboardingService = {
  getOnboardingStatus: () => invoke<OnboardingRecord | null>('get_onboarding_status'),
};
