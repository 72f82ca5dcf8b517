import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { Providers } from '@/components/layout/RootLayout';

export let currentLocation = '';
function LocationProbe() {
  const location = useLocation();
  currentLocation = location.pathname + location.search;
  return null;
}

// Every shared provider around `children`, under an in-memory router at `path`.
export function renderWithProviders(children: ReactNode, path = '/') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Providers>
        <LocationProbe />
        {children}
      </Providers>
    </MemoryRouter>,
  );
}

// A window of the given width: "(max-width: Npx)" and "(min-width: Npx)" queries follow it (any other
// query reads as "(max-width: 900px)"); returns a function that resizes it and tells the listeners.
export function fakeWindowWidth(width: number): (next: number) => void {
  const listeners = new Map<(e: { matches: boolean }) => void, string>();
  let current = width;
  const matches = (media: string) => {
    const bound = /\((max|min)-width:\s*(\d+)px\)/.exec(media);
    if (!bound) return current <= 900;
    return bound[1] === 'max' ? current <= Number(bound[2]) : current >= Number(bound[2]);
  };
  const list = (media: string) => ({
    get matches() {
      return matches(media);
    },
    media,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.set(l, media),
    removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
  });
  window.matchMedia = ((media: string) => list(media)) as unknown as typeof window.matchMedia;
  return (next: number) => {
    current = next;
    for (const [l, media] of listeners) l({ matches: matches(media) });
  };
}
