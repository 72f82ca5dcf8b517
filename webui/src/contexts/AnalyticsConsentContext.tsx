// The user's analytics choice, read once per page load. Analytics are off unless the stored choice
// says otherwise after the default-off migration; only then does the analytics session start.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import Analytics from '@/lib/analytics';
import { analyticsService } from '@/services/analyticsService';

export const APP_VERSION_FOR_ANALYTICS = '0.4.1';

interface AnalyticsConsentValue {
  isAnalyticsOptedIn: boolean;
  setIsAnalyticsOptedIn: (optedIn: boolean) => void;
}

const AnalyticsConsentContext = createContext<AnalyticsConsentValue>({
  isAnalyticsOptedIn: false,
  setIsAnalyticsOptedIn: () => undefined,
});

// Reads (and on the first start of this version migrates) the stored choice.
export async function readAnalyticsChoice(): Promise<boolean> {
  const store = await analyticsService.openStore({ autoSave: false, defaults: { analyticsOptedIn: false } });
  if (!(await store.has('analyticsOptedIn'))) await store.set('analyticsOptedIn', false);
  const stored = await store.get<boolean>('analyticsOptedIn');
  if (await store.has('analyticsDefaultOffMigrationV1')) return stored === true;
  await store.set('analyticsOptedIn', false);
  await store.set('analyticsDefaultOffMigrationV1', true);
  await store.save();
  return false;
}

// Starts analytics for a user who opted in; returns the session id, if any, for the unload report.
export async function startAnalytics(): Promise<string | null> {
  const userId = await Analytics.getPersistentUserId();
  await Analytics.init();
  const device = Analytics.getDeviceInfo();
  const store = await analyticsService.openStore({ autoSave: false });
  await store.set('platform', device.platform);
  await store.set('os_version', device.os_version);
  await store.set('architecture', device.architecture);
  if (!(await store.has('first_launch_date'))) await store.set('first_launch_date', new Date().toISOString());
  await store.save();
  await Analytics.identify(userId, {
    app_version: APP_VERSION_FOR_ANALYTICS,
    platform: device.platform,
    os_version: device.os_version,
    architecture: device.architecture,
    first_seen: new Date().toISOString(),
  });
  const sessionId = await Analytics.startSession(userId);
  if (sessionId) await Analytics.trackSessionStarted(sessionId);
  await Analytics.checkAndTrackFirstLaunch();
  await Analytics.trackAppStarted();
  await Analytics.checkAndTrackDailyUsage();
  return sessionId;
}

export function AnalyticsConsentProvider({ children }: { children: ReactNode }) {
  const [isAnalyticsOptedIn, setIsAnalyticsOptedIn] = useState(false);

  useEffect(() => {
    let cancelled = false;
    let onUnload: (() => void) | null = null;
    (async () => {
      try {
        const optedIn = await readAnalyticsChoice();
        if (cancelled) return;
        setIsAnalyticsOptedIn(optedIn);
        if (!optedIn) return;
        const sessionId = await startAnalytics();
        if (cancelled) return;
        onUnload = () => {
          if (sessionId) void Analytics.trackSessionEnded(sessionId);
          void Analytics.cleanup();
        };
        window.addEventListener('beforeunload', onUnload);
      } catch (error) {
        console.error('[AnalyticsConsent] Failed to initialize analytics consent:', error);
      }
    })();
    return () => {
      cancelled = true;
      if (onUnload) window.removeEventListener('beforeunload', onUnload);
    };
  }, []);

  return (
    <AnalyticsConsentContext.Provider value={{ isAnalyticsOptedIn, setIsAnalyticsOptedIn }}>
      {children}
    </AnalyticsConsentContext.Provider>
  );
}

// Outside the provider the choice reads as off and cannot be changed.
export function useAnalyticsConsent(): AnalyticsConsentValue {
  return useContext(AnalyticsConsentContext);
}
