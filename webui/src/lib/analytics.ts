// The page's usage analytics over the analytics service. Nothing is sent until `init` has succeeded:
// the consent provider calls it only for a user who opted in, and `disable` stops it again.
import { analyticsService } from '@/services/analyticsService';

type Props = Record<string, string>;

export interface DeviceInfo {
  platform: string;
  os_version: string;
  architecture: string;
}

export interface MeetingMetrics {
  duration_seconds: number;
  transcript_segments: number;
  transcript_word_count: number;
  words_per_minute: number;
  meetings_today: number;
}

const WAIT_STEP_MS = 100;

function today(): string {
  return new Date().toISOString().slice(0, 10);
}

function asText(value: unknown): string {
  return typeof value === 'string' ? value : String(value);
}

// Error codes of transcription failures; null for a cool-down notice, which is not a failure.
export function classifyTranscriptionError(text: string): string | null {
  const lower = text.toLowerCase();
  if (/\bcool(?:ing)?[ -]?down\b/.test(lower)) return null;
  if (['http 401', 'unauthorized', 'invalid provider token', 'invalid api key', 'authentication failed'].some((s) => lower.includes(s)))
    return 'auth_rejected';
  if (['ort error', 'onnxruntime', 'onnx runtime'].some((s) => lower.includes(s))) return 'ort_failed';
  return 'transcription_failed';
}

function openStore() {
  return analyticsService.openStore({ autoSave: false });
}

function sessionGet(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export class Analytics {
  private static initialized = false;
  private static initializationPromise: Promise<void> | null = null;
  private static currentUserId: string | null = null;
  private static sessionStartTime: number | null = null;
  private static meetingsInSession = 0;
  private static deviceInfo: DeviceInfo | null = null;
  private static reportedTranscriptionErrorCodes = new Set<string>();

  static get isInitialized(): boolean {
    return Analytics.initialized;
  }

  static get userId(): string | null {
    return Analytics.currentUserId;
  }

  // Back to the page-load state (tests).
  static reset(): void {
    Analytics.initialized = false;
    Analytics.initializationPromise = null;
    Analytics.currentUserId = null;
    Analytics.sessionStartTime = null;
    Analytics.meetingsInSession = 0;
    Analytics.deviceInfo = null;
    Analytics.reportedTranscriptionErrorCodes.clear();
  }

  static async init(): Promise<void> {
    if (Analytics.initialized) return;
    Analytics.initializationPromise ??= (async () => {
      try {
        await analyticsService.init();
        Analytics.initialized = true;
        console.log('Analytics initialized successfully');
      } catch (error) {
        console.error('Failed to initialize analytics:', error);
        throw error;
      } finally {
        Analytics.initializationPromise = null;
      }
    })();
    return Analytics.initializationPromise;
  }

  static async disable(): Promise<void> {
    try {
      await analyticsService.disable();
      Analytics.initialized = false;
      Analytics.currentUserId = null;
      Analytics.initializationPromise = null;
      Analytics.reportedTranscriptionErrorCodes.clear();
      console.log('Analytics disabled successfully');
    } catch (error) {
      console.error('Failed to disable analytics:', error);
    }
  }

  static async identify(userId: string, properties: Props = {}): Promise<void> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized');
      return;
    }
    try {
      await analyticsService.identifyUser(userId, properties);
      Analytics.currentUserId = userId;
    } catch (error) {
      console.error('Failed to identify user:', error);
    }
  }

  static async startSession(userId: string): Promise<string | null> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized');
      return null;
    }
    try {
      const sessionId = await analyticsService.startSession(userId);
      Analytics.currentUserId = userId;
      Analytics.reportedTranscriptionErrorCodes.clear();
      return sessionId;
    } catch (error) {
      console.error('Failed to start analytics session:', error);
      return null;
    }
  }

  static async endSession(): Promise<void> {
    if (!Analytics.initialized) return;
    try {
      await analyticsService.endSession();
    } catch (error) {
      console.error('Failed to end analytics session:', error);
    }
  }

  static cleanup(): Promise<void> {
    return Analytics.endSession();
  }

  static async getPersistentUserId(): Promise<string> {
    const create = () => `user_${Date.now()}_${Math.random().toString(36).substring(2, 11)}`;
    try {
      const store = await openStore();
      const stored = await store.get<string>('user_id');
      if (stored) return stored;
      const id = create();
      await store.set('user_id', id);
      await store.set('is_first_launch', true);
      await store.save();
      return id;
    } catch (error) {
      console.error('Failed to get persistent user ID:', error);
      const stored = sessionGet('quorvantelix_user_id');
      if (stored) return stored;
      const id = create();
      try {
        window.sessionStorage.setItem('quorvantelix_user_id', id);
        window.sessionStorage.setItem('is_first_launch', 'true');
      } catch {
        // the id still serves this call
      }
      return id;
    }
  }

  static async checkAndTrackFirstLaunch(): Promise<void> {
    try {
      const store = await openStore();
      if ((await store.get<boolean>('is_first_launch')) === true) {
        await Analytics.trackUserFirstLaunch();
        await store.set('is_first_launch', false);
        await store.save();
      }
    } catch (error) {
      console.error('Failed to check first launch:', error);
      try {
        if (sessionGet('is_first_launch') === 'true') {
          await Analytics.trackUserFirstLaunch();
          window.sessionStorage.removeItem('is_first_launch');
        }
      } catch {
        // nothing more to do without storage
      }
    }
  }

  static async checkAndTrackDailyUsage(): Promise<void> {
    try {
      const store = await openStore();
      const day = today();
      if ((await store.get<string>('last_daily_tracked')) !== day) {
        await Analytics.trackDailyActiveUser();
        await store.set('last_daily_tracked', day);
        await store.save();
      }
    } catch (error) {
      console.error('Failed to check daily usage:', error);
    }
  }

  static getDeviceInfo(): DeviceInfo {
    if (Analytics.deviceInfo) return Analytics.deviceInfo;
    try {
      const ua = navigator.userAgent;
      const lower = ua.toLowerCase();
      const platform = lower.includes('mac')
        ? 'macOS'
        : lower.includes('win')
          ? 'Windows'
          : lower.includes('linux')
            ? 'Linux'
            : 'unknown';
      const architecture =
        lower.includes('arm') || lower.includes('aarch64')
          ? 'aarch64'
          : lower.includes('x86_64') || lower.includes('x64')
            ? 'x86_64'
            : lower.includes('x86')
              ? 'x86'
              : 'unknown';
      Analytics.deviceInfo = { platform, os_version: `${platform} (${ua})`, architecture };
      return Analytics.deviceInfo;
    } catch {
      return { platform: 'unknown', os_version: 'unknown', architecture: 'unknown' };
    }
  }

  static async calculateDaysSince(key: string): Promise<number | null> {
    try {
      const store = await openStore();
      const stored = await store.get<string>(key);
      if (!stored) return null;
      return Math.floor((Date.now() - new Date(stored).getTime()) / 86400000);
    } catch (error) {
      console.error(`Failed to calculate days since ${key}:`, error);
      return null;
    }
  }

  static async updateMeetingCount(): Promise<void> {
    try {
      const store = await openStore();
      const total = (await store.get<number>('total_meetings')) ?? 0;
      await store.set('total_meetings', total + 1);
      await store.set('last_meeting_date', new Date().toISOString());
      const daily = (await store.get<Record<string, number>>('daily_meeting_counts')) ?? {};
      daily[today()] = (daily[today()] ?? 0) + 1;
      await store.set('daily_meeting_counts', daily);
      await store.save();
    } catch (error) {
      console.error('Failed to update meeting count:', error);
    }
  }

  static async getMeetingsCountToday(): Promise<number> {
    try {
      const store = await openStore();
      const daily = (await store.get<Record<string, number>>('daily_meeting_counts')) ?? {};
      return daily[today()] ?? 0;
    } catch (error) {
      console.error('Failed to get meetings count today:', error);
      return 0;
    }
  }

  static async waitForInitialization(limitMs = 5000): Promise<boolean> {
    if (Analytics.initialized) return true;
    const started = Date.now();
    while (Date.now() - started < limitMs) {
      await new Promise((resolve) => setTimeout(resolve, WAIT_STEP_MS));
      if (Analytics.initialized) return true;
    }
    return Analytics.initialized;
  }

  static async track(eventName: string, properties: Record<string, unknown> = {}): Promise<void> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized');
      return;
    }
    const props: Props = {};
    for (const [k, v] of Object.entries(properties)) if (v !== undefined) props[k] = asText(v);
    try {
      await analyticsService.trackEvent(eventName, props);
    } catch (error) {
      console.error(`Failed to track event ${eventName}:`, error);
    }
  }

  static trackPageView(page: string): Promise<void> {
    return Analytics.track(`page_view_${page}`, { page });
  }

  static trackButtonClick(button: string, location?: string): Promise<void> {
    return Analytics.track(`button_click_${button}`, location === undefined ? { button } : { button, location });
  }

  static trackError(errorType: string, message: string): Promise<void> {
    return Analytics.track('error', { error_type: errorType, error_message: message });
  }

  static trackAppStarted(): Promise<void> {
    return Analytics.track('app_started', { timestamp: new Date().toISOString() });
  }

  // Sends one tracking command of its own; `cmd` names it in the failure log.
  private static async direct(cmd: string, send: () => Promise<unknown>, warning?: string): Promise<void> {
    if (!Analytics.initialized) {
      if (warning) console.warn(warning);
      return;
    }
    try {
      await send();
    } catch (error) {
      console.error(`Failed to track ${cmd}:`, error);
    }
  }

  static trackDailyActiveUser = () =>
    Analytics.direct('track_daily_active_user', () => analyticsService.trackDailyActiveUser());
  static trackUserFirstLaunch = () =>
    Analytics.direct('track_user_first_launch', () => analyticsService.trackUserFirstLaunch());
  static trackMeetingDeleted = (meetingId: string) =>
    Analytics.direct('track_meeting_deleted', () => analyticsService.trackMeetingDeleted(meetingId));
  static trackFeatureUsed = (featureName: string) =>
    Analytics.direct('track_feature_used', () => analyticsService.trackFeatureUsed(featureName));
  static trackCustomPromptUsed = (promptLength: number) =>
    Analytics.direct(
      'track_custom_prompt_used',
      () => analyticsService.trackCustomPromptUsed(promptLength),
      'Analytics not initialized, skipping custom prompt used tracking',
    );

  static trackSummaryGenerationCompleted(
    provider: string,
    model: string,
    success: boolean,
    durationSeconds?: number,
    errorMessage?: string,
  ): Promise<void> {
    const args: Record<string, unknown> = { modelProvider: provider, modelName: model, success, errorMessage };
    if (durationSeconds !== undefined) args.durationSeconds = Math.floor(durationSeconds);
    return Analytics.direct(
      'track_summary_generation_completed',
      () => analyticsService.trackSummaryGenerationCompleted(args),
      'Analytics not initialized, skipping summary generation completed tracking',
    );
  }

  static async trackSessionStarted(sessionId: string): Promise<void> {
    Analytics.sessionStartTime = Date.now();
    Analytics.meetingsInSession = 0;
    const days = await Analytics.calculateDaysSince('last_meeting_date');
    let total: number;
    try {
      total = (await (await openStore()).get<number>('total_meetings')) ?? 0;
    } catch {
      total = 0;
    }
    const device = Analytics.getDeviceInfo();
    await Analytics.track('session_started', {
      session_id: sessionId,
      days_since_last_meeting: days === null ? 'null' : days,
      total_meetings: total,
      platform: device.platform,
      os_version: device.os_version,
      architecture: device.architecture,
    });
  }

  static async trackSessionEnded(sessionId: string): Promise<void> {
    if (!Analytics.initialized || Analytics.sessionStartTime === null) return;
    const device = Analytics.getDeviceInfo();
    await Analytics.track('session_ended', {
      session_id: sessionId,
      session_duration_seconds: (Date.now() - Analytics.sessionStartTime) / 1000,
      meetings_in_session: Analytics.meetingsInSession,
      platform: device.platform,
      os_version: device.os_version,
    });
  }

  static async trackMeetingCompleted(meetingId: string, metrics: MeetingMetrics): Promise<void> {
    try {
      const device = Analytics.getDeviceInfo();
      const now = new Date();
      await Analytics.track('meeting_completed', {
        meeting_id: meetingId,
        duration_seconds: metrics.duration_seconds,
        transcript_segments: metrics.transcript_segments,
        transcript_word_count: metrics.transcript_word_count,
        words_per_minute: metrics.words_per_minute.toFixed(2),
        meetings_today: metrics.meetings_today,
        day_of_week: now.getDay(),
        hour_of_day: now.getHours(),
        platform: device.platform,
        os_version: device.os_version,
      });
      Analytics.meetingsInSession += 1;
    } catch (error) {
      console.error('Failed to track meeting completed:', error);
    }
  }

  static async trackCopy(copyType: string, extra: Record<string, unknown> = {}): Promise<void> {
    try {
      const store = await openStore();
      const counts = (await store.get<Record<string, Record<string, number>>>('copy_counts')) ?? {};
      const day = (counts[today()] ??= {});
      day[copyType] = (day[copyType] ?? 0) + 1;
      await store.set('copy_counts', counts);
      await store.save();
      const device = Analytics.getDeviceInfo();
      await Analytics.track(`${copyType}_copied`, {
        copy_type: copyType,
        copy_count_today: day[copyType],
        platform: device.platform,
        os_version: device.os_version,
        ...extra,
      });
    } catch (error) {
      console.error(`Failed to track ${copyType} copy:`, error);
    }
  }

  static async trackSummaryGenerationStarted(
    provider: string,
    model: string,
    transcriptLength: number,
    minutesSinceRecording?: number,
  ): Promise<void> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized, skipping summary generation started tracking');
      return;
    }
    const device = Analytics.getDeviceInfo();
    const props: Record<string, unknown> = {
      model_provider: provider,
      model_name: model,
      transcript_length: transcriptLength,
      platform: device.platform,
      os_version: device.os_version,
    };
    if (minutesSinceRecording !== undefined) props.time_since_recording_minutes = minutesSinceRecording.toFixed(2);
    await Analytics.track('summary_generation_started', props);
  }

  static async trackBackendConnection(success: boolean, error?: string): Promise<void> {
    if (!(await Analytics.waitForInitialization(5000))) {
      console.warn('Analytics not initialized within timeout, skipping backend connection tracking');
      return;
    }
    try {
      await analyticsService.trackEvent('backend_connection', {
        success: String(success),
        error: error ?? '',
        timestamp: new Date().toISOString(),
      });
    } catch (e) {
      console.error('Failed to track event backend_connection:', e);
    }
  }

  static async trackTranscriptionError(errorText: string): Promise<void> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized, skipping transcription error tracking');
      return;
    }
    const code = classifyTranscriptionError(errorText);
    if (code === null || Analytics.reportedTranscriptionErrorCodes.has(code)) return;
    Analytics.reportedTranscriptionErrorCodes.add(code);
    try {
      await analyticsService.trackEvent('transcription_error', { error_code: code, timestamp: new Date().toISOString() });
    } catch (e) {
      console.error('Failed to track event transcription_error:', e);
    }
  }

  static async trackTranscriptionSuccess(duration?: number): Promise<void> {
    if (!Analytics.initialized) {
      console.warn('Analytics not initialized, skipping transcription success tracking');
      return;
    }
    try {
      await analyticsService.trackEvent('transcription_success', {
        duration: duration === undefined ? '' : String(duration),
        timestamp: new Date().toISOString(),
      });
    } catch (e) {
      console.error('Failed to track event transcription_success:', e);
    }
  }
}

export default Analytics;
