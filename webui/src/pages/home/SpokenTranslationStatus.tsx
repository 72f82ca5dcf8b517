import { AlertTriangle, Volume2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from '@/contexts/TranslationContext';
import { subscribeWhileLive } from '@/lib/events';
import { SPOKEN_STATUS_EVENT, translationService, type SpokenStatus } from '@/services/translationService';

// What the spoken output is doing right now, shown only when there is something worth showing.
export function SpokenTranslationStatus() {
  const { settings } = useTranslation();
  const [status, setStatus] = useState<SpokenStatus | null>(null);

  useEffect(
    () => subscribeWhileLive(SPOKEN_STATUS_EVENT, translationService.onSpokenStatus, (payload) => setStatus(payload ?? null)),
    [],
  );

  const originalVoices = !settings.enabled && settings.original_audio_when_disabled;
  const spokenActive = settings.enabled && (settings.spoken_enabled || settings.inbound_spoken_enabled);
  // Without spoken output an error can only be the translation's own: shown as the core words it.
  const translationOnly = settings.enabled && !spokenActive && !originalVoices;
  if (!status || (!spokenActive && !originalVoices && !(translationOnly && status.state === 'error'))) return null;

  const speaking = status.state === 'speaking' && !originalVoices;
  const failed = status.state === 'error';
  const skipped = !originalVoices && typeof status.skipped === 'number' && status.skipped > 0 ? status.skipped : 0;
  if (!speaking && !failed && !skipped) return null;

  const errorText = status.message
    ? translationOnly
      ? status.message
      : `${originalVoices ? 'Original audio' : 'Speech'} failed: ${status.message}`
    : 'Audio failed';
  const tooltip = failed ? status.message || 'Audio failed' : 'Spoken translation status';

  return (
    <div className="flex items-center gap-2 text-sm" title={tooltip}>
      {speaking && <Volume2 className="size-4" role="img" aria-label="Speaking translation" />}
      {failed && (
        <span
          role="alert"
          aria-label={originalVoices ? 'Original audio error' : translationOnly ? 'Live translation error' : 'Spoken translation error'}
          className="flex items-center gap-1 text-destructive"
        >
          <AlertTriangle className="size-4" aria-hidden="true" />
          {errorText}
        </span>
      )}
      {skipped > 0 && <span className="text-muted-foreground">{skipped} skipped</span>}
    </div>
  );
}
