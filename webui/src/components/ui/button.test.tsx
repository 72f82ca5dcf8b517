import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button } from '@/components/ui/button';

// A button whose action disables it until `finish` is called, beside another control.
function Saving({ onSave }: { onSave: () => void }) {
  const [saving, setSaving] = useState(false);
  return (
    <>
      <Button
        disabled={saving}
        onClick={() => {
          onSave();
          setSaving(true);
        }}
      >
        {saving ? 'Saving...' : 'Save'}
      </Button>
      <button type="button" onClick={() => setSaving(false)}>
        finish
      </button>
      <button type="button">elsewhere</button>
    </>
  );
}

describe('a button disabled while it holds the focus', () => {
  afterEach(cleanup);

  it('keeps the focus, refuses presses until it is enabled again, and is disabled once the focus leaves', () => {
    const onSave = vi.fn();
    render(<Saving onSave={onSave} />);
    const save = screen.getByRole('button', { name: 'Save' });
    act(() => save.focus());
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledTimes(1);

    // Still the focus, told as unavailable, and a press does nothing.
    expect(document.activeElement).toBe(save);
    expect(save.textContent).toBe('Saving...');
    expect(save.getAttribute('aria-disabled')).toBe('true');
    expect(save.hasAttribute('disabled')).toBe(false);
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledTimes(1);

    // The focus elsewhere: a plain disabled button, out of the Tab order.
    act(() => screen.getByRole('button', { name: 'elsewhere' }).focus());
    expect(save.hasAttribute('disabled')).toBe(true);
    expect(save.hasAttribute('aria-disabled')).toBe(false);
  });

  it('is plainly disabled when it did not hold the focus, and works again once enabled', () => {
    const onSave = vi.fn();
    render(<Saving onSave={onSave} />);
    const save = screen.getByRole('button', { name: 'Save' });
    fireEvent.click(save);
    expect(save.hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'finish' }));
    expect(save.hasAttribute('disabled')).toBe(false);
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledTimes(2);
  });
});
