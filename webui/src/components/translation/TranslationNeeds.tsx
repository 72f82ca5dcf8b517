// What live translation needs and this computer lacks (model, speech server, voices, devices), asked
// of the core again after every change of the settings, and shown where the user turns it on.
import { AlertTriangle } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { TranslationSettings } from '@/lib/translation';
import { translationService } from '@/services/translationService';

const NEEDS_CHANGED = 'qv-translation-needs-changed';

// For a change on the computer rather than in the settings (a device installed).
export function askTranslationNeedsAgain() {
  window.dispatchEvent(new Event(NEEDS_CHANGED));
}

export function useTranslationNeeds(settings: TranslationSettings): string[] {
  const [missing, setMissing] = useState<string[]>([]);
  const [asks, setAsks] = useState(0);
  useEffect(() => {
    const again = () => setAsks((n) => n + 1);
    window.addEventListener(NEEDS_CHANGED, again);
    return () => window.removeEventListener(NEEDS_CHANGED, again);
  }, []);
  useEffect(() => {
    let live = true;
    translationService.checkReadiness().then(
      (texts) => live && setMissing(Array.isArray(texts) ? texts : []),
      () => live && setMissing([]),
    );
    return () => {
      live = false;
    };
  }, [settings, asks]);
  return missing;
}

// The translation model's own lack: nothing is translated while it holds.
export const isModelMissing = (text: string) => text.startsWith('No translation model');

export function TranslationNeeds({ settings }: { settings: TranslationSettings }) {
  return <TranslationNeedsList missing={useTranslationNeeds(settings)} />;
}

export function TranslationNeedsList({ missing }: { missing: string[] }) {
  if (missing.length === 0) return null;
  return (
    <div role="status" aria-label="What live translation is missing" className="flex flex-col gap-1 text-xs">
      {missing.map((text) => (
        <p key={text} className="flex items-start gap-1 text-amber-700 dark:text-amber-400">
          <AlertTriangle className="mt-0.5 size-3 shrink-0" aria-hidden="true" />
          <span>{text}</span>
        </p>
      ))}
    </div>
  );
}
