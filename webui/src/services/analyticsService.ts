// Client of the core's usage-analytics commands and of the analytics store file. Whether anything
// is sent at all is decided above it, in `Analytics` and the consent provider.
import { invoke, load } from '@/core/bridge';

export const ANALYTICS_STORE = 'analytics.json';

export const analyticsService = {
  init: () => invoke('init_analytics'),
  disable: () => invoke('disable_analytics'),
  identifyUser: (userId: string, properties: Record<string, string>) =>
    invoke('identify_user', { userId, properties }),
  startSession: (userId: string) => invoke<string>('start_analytics_session', { userId }),
  endSession: () => invoke('end_analytics_session'),
  trackEvent: (eventName: string, properties: Record<string, string>) =>
    invoke('track_event', { eventName, properties }),
  trackDailyActiveUser: () => invoke('track_daily_active_user'),
  trackUserFirstLaunch: () => invoke('track_user_first_launch'),
  trackMeetingDeleted: (meetingId: string) => invoke('track_meeting_deleted', { meetingId }),
  trackFeatureUsed: (featureName: string) => invoke('track_feature_used', { featureName }),
  trackCustomPromptUsed: (promptLength: number) => invoke('track_custom_prompt_used', { promptLength }),
  trackSummaryGenerationCompleted: (args: Record<string, unknown>) =>
    invoke('track_summary_generation_completed', args),
  trackAnalyticsEnabled: () => invoke('track_analytics_enabled'),
  trackAnalyticsDisabled: () => invoke('track_analytics_disabled'),
  trackTransparencyViewed: () => invoke('track_analytics_transparency_viewed'),
  openStore: (options?: Record<string, unknown>) => load(ANALYTICS_STORE, options),
};
