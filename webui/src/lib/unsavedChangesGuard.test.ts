import { afterEach, describe, expect, it, vi } from 'vitest';
import { DISCARD_CONFIRMATION, SAVING_ALERT, unsavedChangesGuard } from '@/lib/unsavedChangesGuard';

describe('unsaved-changes guard', () => {
  afterEach(() => vi.restoreAllMocks());

  it('lets the user leave without asking when nothing is registered', () => {
    const confirm = vi.spyOn(window, 'confirm');
    expect(unsavedChangesGuard.hasUnsavedChanges()).toBe(false);
    expect(unsavedChangesGuard.confirmLeave()).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
  });

  it('blocks with the alert while saving, even when also dirty, and never asks', () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    const confirm = vi.spyOn(window, 'confirm');
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: true }));
    expect(unsavedChangesGuard.confirmLeave()).toBe(false);
    off();
    expect(alert).toHaveBeenCalledWith(SAVING_ALERT);
    expect(confirm).not.toHaveBeenCalled();
  });

  it.each([true, false])('asks about dirty edits and returns the answer (%s)', (answer) => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: false }));
    const clean = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: false, saving: false }));
    expect(unsavedChangesGuard.confirmLeave()).toBe(answer);
    expect(confirm).toHaveBeenCalledWith(DISCARD_CONFIRMATION);
    off();
    expect(unsavedChangesGuard.hasUnsavedChanges()).toBe(false);
    clean();
  });
});
