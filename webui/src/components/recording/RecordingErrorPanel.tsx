import { ChevronDown, X } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { appService } from '@/services/appService';
import type { RecordingStartError } from './startError';

const SETTINGS_LABEL: Record<RecordingStartError['settings'], string> = {
  audio: 'Audio settings',
  translation: 'Translation settings',
  recognition: 'Recognition settings',
  general: 'Recording settings',
};

export interface RecordingErrorPanelProps {
  error: RecordingStartError;
  disabled: boolean;
  isMac: boolean;
  onClose: () => void;
  onRetry: () => void;
  onAudioSettings: () => void;
  onPreferences: () => void;
}

// Why the last start failed, with the ways forward: retry, the matching settings and, on macOS,
// the privacy pane of a permission that may be missing.
export function RecordingErrorPanel({
  error,
  disabled,
  isMac,
  onClose,
  onRetry,
  onAudioSettings,
  onPreferences,
}: RecordingErrorPanelProps) {
  const [opening, setOpening] = useState(false);
  const [openFailure, setOpenFailure] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);

  const openPermissions = async () => {
    if (!error.privacyPane) return;
    setOpening(true);
    setOpenFailure(null);
    try {
      await appService.openSystemSettings(error.privacyPane);
    } catch (e) {
      setOpenFailure('Could not open System Settings: ' + (e instanceof Error ? e.message : String(e)));
    } finally {
      setOpening(false);
    }
  };

  return (
    <div role="alert" className="relative flex flex-col gap-2 rounded-lg border border-destructive bg-destructive/10 p-4 text-sm">
      <button type="button" aria-label="Close recording error" onClick={onClose} className="absolute right-3 top-3">
        <X className="size-4" aria-hidden="true" />
      </button>
      <p className="font-semibold">{error.title}</p>
      <p>{error.message}</p>
      <div>
        <button
          type="button"
          aria-expanded={detailsOpen}
          onClick={() => setDetailsOpen((o) => !o)}
          className="flex items-center gap-1 text-xs text-muted-foreground"
        >
          <ChevronDown className="size-3" aria-hidden="true" />
          Error details
        </button>
        {detailsOpen && <pre className="mt-1 whitespace-pre-wrap break-words text-xs">{error.details}</pre>}
      </div>
      {openFailure && <p className="text-destructive">{openFailure}</p>}
      <div className="flex flex-wrap gap-2">
        <Button size="sm" onClick={onRetry} disabled={disabled}>
          Retry recording
        </Button>
        <Button
          size="sm"
          variant="outline"
          disabled={disabled}
          onClick={error.settings === 'audio' ? onAudioSettings : onPreferences}
        >
          {SETTINGS_LABEL[error.settings]}
        </Button>
        {isMac && error.privacyPane && (
          <Button size="sm" variant="outline" disabled={disabled || opening} onClick={() => void openPermissions()}>
            {error.privacyPane === 'Privacy_Microphone' ? 'Open microphone permissions' : 'Open screen recording permissions'}
          </Button>
        )}
      </div>
    </div>
  );
}
