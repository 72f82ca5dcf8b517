import { Loader2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { AnalyticsConsentSection } from '@/components/analytics/AnalyticsConsentSection';
import { Button } from '@/components/ui/button';
import { appService } from '@/services/appService';
import { updateService } from '@/services/updateService';

export const MANUAL_UPDATES_NOTICE =
  'Updates are managed manually. Ask your administrator for the approved release; this app cannot confirm whether it is current.';

const CARDS = [
  ['Privacy-first', 'Your data & AI processing workflow can now stay within your premise. No cloud, no leaks.'],
  ['Use Any Model', 'Prefer local open-source model? Great. Want to plug in an external API? Also fine. No lock-in.'],
  ['Cost-Smart', 'Avoid pay-per-minute bills by running models locally (or pay only for the calls you choose).'],
  ['Works everywhere', 'Google Meet, Zoom, Teams-online or offline.'],
] as const;

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string' && error) return error;
  return 'Unknown error';
}

export function AboutPanel() {
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let live = true;
    appService.getVersion().then(
      (v) => live && setVersion(v),
      (e: unknown) => console.error('Failed to read the application version:', e),
    );
    return () => {
      live = false;
    };
  }, []);

  const checkUpdates = async () => {
    setChecking(true);
    try {
      await updateService.checkForUpdates(true);
      toast.info(MANUAL_UPDATES_NOTICE);
    } catch (error) {
      console.error('Failed to check for updates:', error);
      toast.error(`Failed to check for updates: ${errorMessage(error)}`);
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="flex max-h-[80vh] flex-col gap-5 overflow-y-auto p-1">
      <div className="flex items-center gap-4">
        <img src="/icon_128x128.png" alt="Quorvantelix Logo" width={64} height={64} className="size-16" />
        <div>
          <h2 className="text-xl font-semibold">
            Quorvantelix
            <span className="ml-1 text-sm font-normal text-muted-foreground">
              {' v'}
              {version ?? '…'}
            </span>
          </h2>
          <p className="text-sm text-muted-foreground">Real-time notes and summaries that never leave your machine.</p>
        </div>
      </div>
      <div>
        <Button variant="outline" size="sm" onClick={() => void checkUpdates()} disabled={checking}>
          {checking ? (
            <>
              <Loader2 className="size-4 animate-spin" aria-hidden="true" />
              Checking...
            </>
          ) : (
            'Update information'
          )}
        </Button>
      </div>
      <section>
        <h3 className="mb-3 font-semibold">What makes Quorvantelix different</h3>
        <div className="grid grid-cols-2 gap-3">
          {CARDS.map(([title, text]) => (
            <div key={title} className="rounded-lg border bg-card p-3">
              <h4 className="text-sm font-semibold">{title}</h4>
              <p className="text-sm text-muted-foreground">{text}</p>
            </div>
          ))}
        </div>
      </section>
      <AnalyticsConsentSection />
      <p className="text-xs text-muted-foreground">Quorvantelix — internal build. Updates distributed by the fleet.</p>
    </div>
  );
}
