import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AppearanceControl } from '@/components/appearance';

describe('radio groups', () => {
  afterEach(() => {
    cleanup();
    window.localStorage.clear();
  });

  it('are one Tab stop on the chosen option; the arrows, Home and End move and choose', () => {
    render(<AppearanceControl />);
    const radios = screen.getAllByRole('radio');
    const checked = () => radios.find((r) => r.getAttribute('aria-checked') === 'true')!;
    const stops = () => radios.filter((r) => r.tabIndex === 0);
    expect(stops()).toEqual([checked()]);
    checked().focus();
    const start = radios.indexOf(checked());
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    const next = radios[(start + 1) % radios.length]!;
    expect(document.activeElement).toBe(next);
    expect(checked()).toBe(next);
    expect(stops()).toEqual([next]);
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    expect(checked()).toBe(radios[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    expect(checked()).toBe(radios.at(-1));
    expect(document.activeElement).toBe(radios.at(-1));
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(checked()).toBe(radios.at(-1));
  });
});
