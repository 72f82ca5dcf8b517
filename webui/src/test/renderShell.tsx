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

// A window of the given width as far as "(max-width: 900px)" is concerned; returns a function that
// resizes it and tells the listeners.
export function fakeWindowWidth(width: number): (next: number) => void {
  const listeners = new Set<(e: { matches: boolean }) => void>();
  let current = width;
  const list = () => ({
    get matches() {
      return current <= 900;
    },
    media: '(max-width: 900px)',
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
  });
  window.matchMedia = (() => list()) as unknown as typeof window.matchMedia;
  return (next: number) => {
    current = next;
    for (const l of listeners) l({ matches: current <= 900 });
  };
}
