import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { Dialog, DialogContent, DialogTitle } from '@/components/ui/dialog';
import { focusIsLost, rememberFocus, restoreFocus } from '@/lib/focus';

// A list of rows, each with an action that opens a dialog; confirming it deletes the row.
function Rows() {
  const [rows, setRows] = useState(['a', 'b', 'c']);
  const [open, setOpen] = useState<string | null>(null);
  return (
    <>
      <ul>
        {rows.map((r) => (
          <li key={r}>
            <button type="button">open {r}</button>
            <button type="button" onClick={() => setOpen(r)}>
              delete {r}
            </button>
          </li>
        ))}
      </ul>
      <button type="button">elsewhere</button>
      <Dialog open={open !== null} onOpenChange={(o) => !o && setOpen(null)}>
        <DialogContent aria-describedby={undefined}>
          <DialogTitle>Confirm</DialogTitle>
          <button type="button" onClick={() => setOpen(null)}>
            Cancel
          </button>
          <button
            type="button"
            onClick={() => {
              setRows((all) => all.filter((r) => r !== open));
              setOpen(null);
            }}
          >
            Delete
          </button>
        </DialogContent>
      </Dialog>
    </>
  );
}

function activeText() {
  return (document.activeElement as HTMLElement | null)?.textContent ?? null;
}

async function closeAfter(press: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name: press }));
    // The dialog hands the focus back once it has gone, a task later.
    await new Promise((r) => setTimeout(r, 20));
  });
}

// Renders the rows and opens the dialog from the named control, which had the focus; resolves to it.
async function openFrom(name: string): Promise<HTMLElement> {
  render(<Rows />);
  const opener = screen.getByRole('button', { name });
  opener.focus();
  fireEvent.click(opener);
  await screen.findByRole('dialog');
  return opener;
}

describe('focus around dialogs', () => {
  afterEach(() => cleanup());

  it('takes the focus into the dialog and gives it back to the opener, or near it when the opener is gone', async () => {
    const opener = await openFrom('delete b');
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);

    await closeAfter('Cancel');
    expect(document.activeElement).toBe(opener);

    fireEvent.click(opener);
    await screen.findByRole('dialog');
    await closeAfter('Delete');
    // Row b is gone: the focus goes to the list's first control, not to the page.
    expect(screen.queryByRole('button', { name: 'delete b' })).toBeNull();
    expect(focusIsLost()).toBe(false);
    expect(activeText()).toBe('open a');
  });

  it('hands the focus back as the dialog closes, before a task (or a frame) passes', async () => {
    const opener = await openFrom('delete c');
    for (const close of [() => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })), () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' })]) {
      // No task passes between the close and the check.
      act(() => close());
      await act(() => Promise.resolve());
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
      fireEvent.click(opener);
      await screen.findByRole('dialog');
    }
  });

  it('gives the focus back to the opener when the dialog opens again before the last close has handed it back', async () => {
    const opener = await openFrom('delete c');
    act(() => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    // Microtasks only: the primitive's own give-back for this close is still a task away.
    await Promise.resolve();
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    // The first close's give-back comes while the dialog is open again, and must leave it be.
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    act(() => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }));
    await act(() => Promise.resolve());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it.each([
    ['still there', () => undefined, 'delete'],
    ['disabled meanwhile', (opener: HTMLButtonElement) => (opener.disabled = true), 'open'],
    ['removed with its row', (opener: HTMLButtonElement) => opener.closest('li')!.remove(), 'elsewhere'],
  ])('restores the focus to an opener %s', (_, change, expected) => {
    document.body.innerHTML = `<main><div><li><button>open</button><button>delete</button></li></div><button>elsewhere</button></main>`;
    const opener = [...document.querySelectorAll('button')].find((b) => b.textContent === 'delete')!;
    opener.focus();
    const origin = rememberFocus();
    (document.activeElement as HTMLElement).blur();
    change(opener);
    expect(restoreFocus(origin)?.textContent).toBe(expected);
    expect(activeText()).toBe(expected);
  });

  it('restores nothing when nothing had the focus', () => {
    document.body.innerHTML = '<button>one</button>';
    const origin = rememberFocus();
    expect(restoreFocus(origin)).toBeNull();
    expect(focusIsLost()).toBe(true);
  });
});
