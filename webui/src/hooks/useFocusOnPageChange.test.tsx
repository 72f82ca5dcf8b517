import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useRef, useState } from 'react';
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router-dom';
import { afterEach, describe, expect, it } from 'vitest';
import { useFocusOnPageChange } from '@/hooks/useFocusOnPageChange';

// A meeting's page: its heading comes with its data, a moment after the page.
function LatePage() {
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setLoaded(true), 30);
    return () => clearTimeout(timer);
  }, []);
  return loaded ? <h1>Late meeting</h1> : <p>Loading…</p>;
}

function OpensLatePage() {
  const navigate = useNavigate();
  return (
    <button type="button" onClick={() => navigate('/late')}>
      Open the meeting
    </button>
  );
}

function Shell() {
  const main = useRef<HTMLElement>(null);
  useFocusOnPageChange(main);
  const navigate = useNavigate();
  return (
    <>
      <nav>
        <button type="button" onClick={() => navigate('/people')}>
          People
        </button>
        <button type="button" onClick={() => navigate('/settings')}>
          Settings
        </button>
      </nav>
      <main ref={main} tabIndex={-1}>
        <Routes>
          <Route path="/" element={<h1>Recording</h1>} />
          <Route path="/people" element={<h1>People</h1>} />
          <Route path="/open" element={<OpensLatePage />} />
          <Route path="/late" element={<LatePage />} />
          <Route
            path="/settings"
            element={
              <>
                <h1>Settings</h1>
                <input aria-label="in the page" autoFocus />
              </>
            }
          />
        </Routes>
      </main>
    </>
  );
}

const frames = (n: number) => act(async () => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
});

describe('focus on a page change', () => {
  afterEach(cleanup);

  it('leaves the first page alone, moves to the new page heading, and keeps a focus the page placed itself', async () => {
    render(
      <MemoryRouter>
        <Shell />
      </MemoryRouter>,
    );
    await frames(2);
    expect(document.activeElement).toBe(document.body);
    const people = screen.getByRole('button', { name: 'People' });
    people.focus();
    fireEvent.click(people);
    await frames(3);
    const heading = screen.getByRole('heading', { name: 'People' });
    expect(document.activeElement).toBe(heading);
    // Focusable by script only: no Tab stop of its own.
    expect(heading.tabIndex).toBe(-1);

    screen.getByRole('button', { name: 'Settings' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await frames(3);
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'in the page' }));
  });

  it('rests a focus the old page dropped on the main area until the new heading shows, never on the page', async () => {
    render(
      <MemoryRouter initialEntries={['/open']}>
        <Shell />
      </MemoryRouter>,
    );
    await frames(2);
    const open = screen.getByRole('button', { name: 'Open the meeting' });
    open.focus();
    // The pressed control goes with its page: in the same commit the focus is on the main area.
    act(() => fireEvent.click(open));
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(document.activeElement).toBe(document.querySelector('main'));
    await act(() => new Promise((resolve) => setTimeout(resolve, 60)));
    await frames(3);
    expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Late meeting' }));
  });
});
