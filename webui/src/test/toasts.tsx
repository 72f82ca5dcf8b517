// A stand-in for the toast library: records every toast call, and keeps the latest custom toast of
// each id so a test can draw it.
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { vi } from 'vitest';

export interface CustomToast {
  jsx: (id: string | number) => ReactElement;
  options: { id?: string; position?: string; duration?: number };
}

export const customToasts = new Map<string, CustomToast>();

export function fakeToastModule() {
  const toast = Object.assign(vi.fn(), {
    info: vi.fn(),
    error: vi.fn(),
    success: vi.fn(),
    warning: vi.fn(),
    dismiss: vi.fn((id?: string) => {
      if (id === undefined) customToasts.clear();
      else customToasts.delete(id);
    }),
    custom: vi.fn((jsx: CustomToast['jsx'], options: CustomToast['options'] = {}) => {
      const id = options.id ?? String(customToasts.size);
      customToasts.set(id, { jsx, options });
      return id;
    }),
  });
  return { toast, Toaster: () => null };
}

// The text of the custom toast with `id` as it would be drawn now.
export function customToastText(id: string): string {
  const shown = customToasts.get(id);
  if (!shown) return '';
  const { container, unmount } = render(shown.jsx(id));
  const text = container.textContent ?? '';
  unmount();
  return text;
}
