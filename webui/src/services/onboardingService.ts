// Client of the core's onboarding record: read, the delayed saves of the flow's progress, and the
// completion that stores the built-in models as the configuration.
import { invoke } from '@/core/bridge';

export type ModelDownloadState = 'downloaded' | 'not_downloaded';

export interface OnboardingRecord {
  version?: string;
  completed?: boolean;
  current_step?: number;
  model_status?: {
    parakeet?: ModelDownloadState;
    summary?: ModelDownloadState;
    selected_summary_model?: string;
  };
  last_updated?: string;
}

export const onboardingService = {
  getOnboardingStatus: () => invoke<OnboardingRecord | null>('get_onboarding_status'),
  saveOnboardingStatus: (status: OnboardingRecord) => invoke<void>('save_onboarding_status_cmd', { status }),
  completeOnboarding: (model: string) => invoke<void>('complete_onboarding', { model }),
};
