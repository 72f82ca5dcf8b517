import type { ComponentPropsWithRef } from 'react';

// Text for screen readers only: a 1-pixel clipped box, never drawn. What a wrapper hands it through
// `asChild` (a dialog title's id, which names the dialog) stays on the box.
export function VisuallyHidden({ style, ...props }: ComponentPropsWithRef<'span'>) {
  return (
    <span
      {...props}
      style={{
        position: 'absolute',
        width: 1,
        height: 1,
        padding: 0,
        margin: -1,
        overflow: 'hidden',
        clip: 'rect(0, 0, 0, 0)',
        whiteSpace: 'nowrap',
        border: 0,
        ...style,
      }}
    />
  );
}
