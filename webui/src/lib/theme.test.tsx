import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AppearanceControl, ThemeApplier, useResolvedTheme } from '@/components/appearance';
import { readAppearanceChoice, resolveAppearance } from '@/lib/theme';
import { cn } from '@/lib/utils';

const realMatchMedia = window.matchMedia;

// A controllable (prefers-color-scheme: dark) query.
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return (next: boolean) => {
    dark = next;
    listeners.forEach((l) => l());
  };
}

afterEach(() => {
  cleanup();
  window.matchMedia = realMatchMedia;
  localStorage.clear();
  document.documentElement.classList.remove('dark');
});

describe('appearance', () => {
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
  ] as const)('choice %s with system dark=%s resolves %s', (choice, prefersDark, expected) => {
    expect(resolveAppearance(choice, prefersDark)).toBe(expected);
  });

  it('reads an unknown stored value as system', () => {
    localStorage.setItem('qv-theme', 'blue');
    expect(readAppearanceChoice()).toBe('system');
  });

  it('follows the system scheme without a reload while "system" is chosen', () => {
    const setSystemDark = fakeSystemScheme(false);
    render(<ThemeApplier />);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    act(() => setSystemDark(true));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('stores and applies a choice at once, and the resolved theme follows the root class', async () => {
    fakeSystemScheme(false);
    function Probe() {
      return <span data-testid="resolved">{useResolvedTheme()}</span>;
    }
    render(
      <>
        <AppearanceControl />
        <Probe />
      </>,
    );
    expect(screen.getByRole('radio', { name: 'System' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('radio', { name: 'Dark' }));
    expect(localStorage.getItem('qv-theme')).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(screen.getByRole('radio', { name: 'Dark' }).getAttribute('aria-checked')).toBe('true');
    // The resolved theme follows the root class through an observer, so it changes a moment later.
    await waitFor(() => expect(screen.getByTestId('resolved').textContent).toBe('dark'));
  });
});

describe('cn', () => {
  it('skips falsy values and lets the later conflicting utility win', () => {
    expect(cn('px-2', false, '', null, 'px-4', { hidden: false, block: true })).toBe('px-4 block');
  });
});
