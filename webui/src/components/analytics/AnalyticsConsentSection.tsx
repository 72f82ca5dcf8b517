// The "Usage Analytics" section: the opt-in switch, the user id to quote in bug reports, and the
// privacy note. Turning analytics off first shows what they collect and asks again.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { APP_VERSION_FOR_ANALYTICS, useAnalyticsConsent } from '@/contexts/AnalyticsConsentContext';
import Analytics from '@/lib/analytics';
import { analyticsService } from '@/services/analyticsService';
import { appService } from '@/services/appService';
import { AnalyticsTransparencyDialog } from './AnalyticsTransparencyDialog';

export const PRIVACY_POLICY_URL = 'https://github.com/morvek/quorvantelix/blob/main/PRIVACY.md';
export const COPIED_MS = 2000;
// The window shell, as analytics names the platform of a choice made in the page.
const SHELL_PLATFORM = 'webkitgtk';

export function AnalyticsConsentSection() {
  const { isAnalyticsOptedIn, setIsAnalyticsOptedIn } = useAnalyticsConsent();
  const [updating, setUpdating] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [userId, setUserId] = useState('');
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | null>(null);

  useEffect(() => {
    if (!isAnalyticsOptedIn) {
      setUserId('');
      return;
    }
    let live = true;
    Analytics.getPersistentUserId().then(
      (id) => live && setUserId(id),
      (e: unknown) => console.error('Failed to load user ID:', e),
    );
    return () => {
      live = false;
    };
  }, [isAnalyticsOptedIn]);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    },
    [],
  );

  const change = async (choice: boolean) => {
    setIsAnalyticsOptedIn(choice);
    setUpdating(true);
    try {
      const store = await analyticsService.openStore({ autoSave: false });
      await store.set('analyticsOptedIn', choice);
      await store.set('analyticsDefaultOffMigrationV1', true);
      await store.save();
      if (choice) {
        const id = await Analytics.getPersistentUserId();
        await Analytics.init();
        await Analytics.identify(id, {
          app_version: APP_VERSION_FOR_ANALYTICS,
          platform: SHELL_PLATFORM,
          first_seen: new Date().toISOString(),
          os: navigator.platform,
        });
        await Analytics.startSession(id);
        await Analytics.trackAppStarted();
        try {
          await analyticsService.trackAnalyticsEnabled();
        } catch (e) {
          console.error('Failed to track analytics enabled:', e);
        }
        console.log('Analytics re-enabled successfully');
      } else {
        // Reported while the client still sends.
        try {
          await analyticsService.trackAnalyticsDisabled();
        } catch (e) {
          console.error('Failed to track analytics disabled:', e);
        }
        await Analytics.disable();
        console.log('Analytics disabled successfully');
      }
    } catch (e) {
      console.error('Failed to toggle analytics:', e);
      setIsAnalyticsOptedIn(!choice);
    } finally {
      setUpdating(false);
    }
  };

  const onSwitch = (checked: boolean) => {
    if (checked) {
      void change(true);
      return;
    }
    setDialogOpen(true);
    analyticsService.trackTransparencyViewed().catch((e: unknown) => console.error('Failed to track transparency view:', e));
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(userId);
      setCopied(true);
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
      void Analytics.track('user_id_copied', { user_id: userId });
    } catch (e) {
      console.error('Failed to copy user ID:', e);
    }
  };

  return (
    <section aria-label="Usage Analytics" className="flex flex-col gap-3 rounded-lg border p-4 text-sm">
      <h3 className="text-base font-semibold">Usage Analytics</h3>
      <p className="text-muted-foreground">
        Usage analytics is off by default. You can turn it on to share anonymous product and performance data; no personal
        content is collected.
      </p>
      <label className="flex items-center justify-between gap-4">
        <span className="flex flex-col">
          <span className="font-medium">Enable Analytics</span>
          <span className="flex items-center gap-1 text-xs text-muted-foreground">
            {updating && <Loader2 className="size-3 animate-spin" aria-hidden="true" />}
            {updating ? 'Updating...' : 'Off unless you choose to enable it'}
          </span>
        </span>
        <input
          type="checkbox"
          role="switch"
          aria-label="Enable Analytics"
          checked={isAnalyticsOptedIn}
          disabled={updating}
          onChange={(e) => onSwitch(e.target.checked)}
        />
      </label>
      {isAnalyticsOptedIn && userId && (
        <div className="flex flex-col gap-1 rounded-md border p-3">
          <p className="font-medium">Your User ID</p>
          <p className="text-xs text-muted-foreground">
            Share this ID when reporting issues to help us investigate your issue logs
          </p>
          <div className="flex items-center gap-2">
            <code className="min-w-0 flex-1 truncate rounded bg-muted px-2 py-1 text-xs">{userId}</code>
            <Button variant="outline" size="sm" title="Copy User ID" onClick={() => void copy()}>
              {copied ? 'Copied!' : 'Copy'}
            </Button>
          </div>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        <p>
          Analytics is separate from meeting content. Cloud AI and CRM sharing follow the options you choose for those
          features.
        </p>
        <Button
          variant="link"
          size="sm"
          onClick={() =>
            appService
              .openExternalUrl(PRIVACY_POLICY_URL)
              .catch((e: unknown) => console.error('Failed to open privacy policy link:', e))
          }
        >
          View Privacy Policy
        </Button>
      </div>
      <AnalyticsTransparencyDialog
        open={dialogOpen}
        onKeep={() => setDialogOpen(false)}
        onConfirmDisable={() => {
          setDialogOpen(false);
          void change(false);
        }}
      />
    </section>
  );
}
