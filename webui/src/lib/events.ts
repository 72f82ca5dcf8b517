import { listen } from '@/core/bridge';

// Subscribes for as long as the calling effect lives; a subscription that resolves after the
// effect ended is released at once.
export function subscribeWhileLive<T>(event: string, handler: (payload: T) => void): () => void {
  let live = true;
  let off: (() => void) | null = null;
  listen<T>(event, (e) => live && handler(e.payload))
    .then((unlisten) => {
      if (live) off = unlisten;
      else unlisten();
    })
    .catch((error: unknown) => console.error(`Failed to listen for ${event}:`, error));
  return () => {
    live = false;
    off?.();
  };
}
