import { Check, Loader2 } from 'lucide-react';
import { useState } from 'react';
import { OnboardingContainer } from '@/components/onboarding/OnboardingContainer';
import { Button } from '@/components/ui/button';
import { useOnboarding, type PermissionStatus, type Permissions } from '@/contexts/OnboardingContext';
import { page } from '@/lib/page';
import { appService } from '@/services/appService';
import { permissionService } from '@/services/permissionService';

interface RowSpec {
  key: keyof Permissions;
  title: string;
  description: string;
  request: () => Promise<boolean>;
  pane: string;
  fallback: string;
}

const ROWS: RowSpec[] = [
  {
    key: 'microphone',
    title: 'Microphone',
    description: 'Required to capture your voice during meetings',
    request: permissionService.triggerMicrophone,
    pane: 'Privacy_Microphone',
    fallback: 'Please enable microphone access in System Preferences > Security & Privacy > Microphone',
  },
  {
    key: 'systemAudio',
    title: 'System Audio',
    description: 'Click Enable to grant Audio Capture permission',
    request: permissionService.triggerSystemAudio,
    pane: 'Privacy_ScreenCapture',
    fallback: 'Please enable Audio Capture in System Settings → Privacy & Security → Audio Capture',
  },
];

function PermissionRow({
  spec,
  status,
  pending,
  onEnable,
  onOpenSettings,
}: {
  spec: RowSpec;
  status: PermissionStatus;
  pending: boolean;
  onEnable: () => void;
  onOpenSettings: () => void;
}) {
  return (
    <section
      aria-label={spec.title}
      className="flex items-center justify-between gap-4 rounded-xl border bg-card p-5 text-card-foreground"
    >
      <div>
        <h2 className="text-sm font-semibold">{spec.title}</h2>
        <p className="text-xs text-muted-foreground">
          {status === 'authorized'
            ? 'Access Granted'
            : status === 'denied'
              ? 'Access Denied - Please grant in System Settings'
              : spec.description}
        </p>
      </div>
      {status === 'authorized' ? (
        <span className="flex h-7 w-7 items-center justify-center rounded-full bg-emerald-500 text-white">
          <Check className="h-4 w-4" aria-hidden="true" />
        </span>
      ) : (
        <Button variant="outline" size="sm" disabled={pending} onClick={status === 'denied' ? onOpenSettings : onEnable}>
          {pending ? (
            <>
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
              Checking...
            </>
          ) : status === 'denied' ? (
            'Open Settings'
          ) : (
            'Enable'
          )}
        </Button>
      )}
    </section>
  );
}

export function PermissionsStep({ totalSteps }: { totalSteps: number }) {
  const { permissions, setPermissionStatus, completeOnboarding } = useOnboarding();
  const [pending, setPending] = useState(false);
  const bothGranted = permissions.microphone === 'authorized' && permissions.systemAudio === 'authorized';

  const enable = async (spec: RowSpec) => {
    setPending(true);
    try {
      setPermissionStatus(spec.key, (await spec.request()) === true ? 'authorized' : 'denied');
    } catch {
      setPermissionStatus(spec.key, 'denied');
    } finally {
      setPending(false);
    }
  };

  const openSettings = async (spec: RowSpec) => {
    try {
      await appService.openSystemSettings(spec.pane);
    } catch {
      window.alert(spec.fallback);
    }
  };

  const finish = async () => {
    try {
      await completeOnboarding();
      page.reload();
    } catch (error) {
      console.error('Failed to complete onboarding:', error);
    }
  };

  return (
    <OnboardingContainer
      title="Grant Permissions"
      description="Quorvantelix needs access to your microphone and system audio to record meetings"
      step={4}
      totalSteps={totalSteps}
      footer={
        <div className="flex flex-col gap-3">
          <Button size="lg" disabled={!bothGranted} onClick={() => void finish()}>
            Finish Setup
          </Button>
          <Button size="lg" variant="ghost" onClick={() => void finish()}>
            {"I'll do this later"}
          </Button>
          {!bothGranted && (
            <p className="text-center text-xs text-muted-foreground">
              {"Recording won't work without permissions. You can grant them later in settings."}
            </p>
          )}
        </div>
      }
    >
      <div className="space-y-4">
        {ROWS.map((spec) => (
          <PermissionRow
            key={spec.key}
            spec={spec}
            status={permissions[spec.key]}
            pending={pending}
            onEnable={() => void enable(spec)}
            onOpenSettings={() => void openSettings(spec)}
          />
        ))}
      </div>
    </OnboardingContainer>
  );
}
