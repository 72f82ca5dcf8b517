// The line said while a downloaded Parakeet model is being prepared for this processor: its optimised
// copy is made in the background after the download and at a launch that finds it missing. The model
// works meanwhile (a recording opens it as it is), so nothing waits for it.
import { Loader2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ParakeetAPI, type ParakeetModelEntry } from '@/services/parakeetService';

export const PREPARING_TEXT = 'Preparing the model for this processor…';
// How often a view without a model list of its own asks the engine (onboarding's model step).
export const PREPARING_POLL_MS = 1000;

// Whether the list says a model (`model`, or any) is being prepared.
export function isPreparing(list: readonly Pick<ParakeetModelEntry, 'name' | 'preparing'>[], model?: string): boolean {
  return list.some((m) => m.preparing === true && (model === undefined || m.name === model));
}

// Asks the engine's model list every PREPARING_POLL_MS while `active`; false while inactive, and when
// the engine does not answer.
export function useParakeetPreparing(active: boolean, model?: string): boolean {
  const [preparing, setPreparing] = useState(false);
  useEffect(() => {
    setPreparing(false);
    if (!active) return;
    let live = true;
    const ask = () =>
      ParakeetAPI.getAvailableModels().then(
        (list) => live && setPreparing(Array.isArray(list) && isPreparing(list, model)),
        () => live && setPreparing(false),
      );
    void ask();
    const timer = setInterval(() => void ask(), PREPARING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active, model]);
  return preparing;
}

export function ModelPreparingNote({ preparing }: { preparing: boolean }) {
  if (!preparing) return null;
  return (
    <p role="status" data-slot="model-preparing" className="flex items-center gap-2 text-sm text-muted-foreground">
      <Loader2 className="size-4 animate-spin" aria-hidden="true" />
      {PREPARING_TEXT}
    </p>
  );
}
