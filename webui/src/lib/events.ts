// Subscribes for as long as the calling effect lives; a subscription that resolves after the
// effect ended is released at once. `subscribe` is a service's listener for `event`.
export function subscribeWhileLive<T>(
  event: string,
  subscribe: (handler: (payload: T) => void) => Promise<() => void>,
  handler: (payload: T) => void,
): () => void {
  let live = true;
  let off: (() => void) | null = null;
  subscribe((payload) => live && handler(payload))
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
