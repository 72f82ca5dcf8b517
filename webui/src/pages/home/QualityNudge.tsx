import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button } from '@/components/ui/button';
import { focusIsWithinOrLost, focusPageHeading } from '@/lib/focus';

export const QUALITY_NUDGE_KEY = 'qv-quality-nudge-dismissed-v1';

// Suggests Whisper large-v3 to Parakeet users until they dismiss it. `provider` counts only once it
// is the user's stored choice, not the default shown before that has been read.
export function QualityNudge({
  provider,
  providerLoaded,
  isRecording,
}: {
  provider: string;
  providerLoaded: boolean;
  isRecording: boolean;
}) {
  const navigate = useNavigate();
  const [dismissed, setDismissed] = useState<boolean | null>(null);
  const asideRef = useRef<HTMLElement>(null);

  useEffect(() => {
    try {
      setDismissed(window.localStorage.getItem(QUALITY_NUDGE_KEY) === '1');
    } catch {
      setDismissed(false);
    }
  }, []);

  if (dismissed !== false || isRecording || !providerLoaded || provider !== 'parakeet') return null;

  const dismiss = () => {
    try {
      window.localStorage.setItem(QUALITY_NUDGE_KEY, '1');
    } catch (error) {
      console.warn('Failed to store the quality nudge dismissal:', error);
    }
    // The banner goes with the focus on its button: the page's heading takes it instead.
    if (focusIsWithinOrLost(asideRef.current)) focusPageHeading();
    setDismissed(true);
  };

  return (
    <aside ref={asideRef} className="mx-8 mt-4 flex flex-wrap items-center gap-3 rounded-lg border bg-card px-4 py-2 text-sm">
      <p className="min-w-[12rem] flex-1">
        <strong>Better transcripts available.</strong> Switch to Whisper large-v3 for French and multilingual meetings.
      </p>
      <Button size="sm" variant="outline" onClick={() => navigate('/settings?tab=models')}>
        Choose models
      </Button>
      <button type="button" aria-label="Dismiss" onClick={dismiss} className="flex size-8 items-center justify-center rounded-md hover:bg-accent">
        <X className="size-4" aria-hidden="true" />
      </button>
    </aside>
  );
}
