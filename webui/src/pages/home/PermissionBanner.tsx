import { RefreshCw } from 'lucide-react';
import { Button } from '@/components/ui/button';
import type { Platform } from '@/hooks/usePlatform';
import { cn } from '@/lib/utils';
import { appService } from '@/services/appService';

export interface PermissionBannerProps {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  onRecheck: () => void;
  platform: Platform;
}

function openPane(pane: string) {
  appService.openSystemSettings(pane).catch((error: unknown) =>
    console.error('Failed to open system settings:', error),
  );
}

// Explains a missing microphone or system-audio source and offers the way to fix it.
export function PermissionBanner({ hasMicrophone, hasSystemAudio, isChecking, onRecheck, platform }: PermissionBannerProps) {
  if (platform === 'linux' || (hasMicrophone && hasSystemAudio)) return null;
  const isMac = platform === 'macos';
  const title =
    !hasMicrophone && !hasSystemAudio
      ? 'Permissions Required'
      : !hasMicrophone
        ? 'Microphone Permission Required'
        : 'System Audio Permission Required';
  return (
    <section role="alert" className="flex flex-col gap-2 rounded-lg border border-amber-500 bg-amber-500/10 p-4 text-sm">
      <h2 className="font-semibold">{title}</h2>
      {!hasMicrophone && (
        <div>
          <p>Quorvantelix needs access to your microphone to record meetings. No microphone devices were detected.</p>
          <p className="mt-1">Please check:</p>
          <ul className="list-disc pl-5">
            <li>Your microphone is connected and powered on</li>
            <li>Microphone permission is granted in System Settings</li>
            <li>No other app is exclusively using the microphone</li>
          </ul>
        </div>
      )}
      {!hasSystemAudio && (
        <div>
          <p>
            {hasMicrophone
              ? "System audio capture is not available. You can still record with your microphone, but computer audio won't be captured."
              : 'System audio capture is also not available.'}
          </p>
          {isMac && (
            <>
              <p className="mt-1">To enable system audio on macOS:</p>
              <ul className="list-disc pl-5">
                <li>Install a virtual audio device (e.g., BlackHole 2ch)</li>
                <li>Grant Screen Recording permission to Quorvantelix</li>
                <li>Configure your audio routing in Audio MIDI Setup</li>
              </ul>
            </>
          )}
        </div>
      )}
      <div className="flex flex-wrap gap-2">
        {isMac && !hasMicrophone && (
          <Button size="sm" variant="outline" onClick={() => openPane('Privacy_Microphone')}>
            Open Microphone Settings
          </Button>
        )}
        {isMac && !hasSystemAudio && (
          <Button size="sm" variant="outline" onClick={() => openPane('Privacy_ScreenCapture')}>
            Open Screen Recording Settings
          </Button>
        )}
        <Button size="sm" variant="outline" onClick={onRecheck}>
          <RefreshCw className={cn('size-4', isChecking && 'animate-spin')} aria-hidden="true" />
          Recheck
        </Button>
      </div>
    </section>
  );
}
