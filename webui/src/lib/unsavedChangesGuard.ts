// One registry of editors that may hold unsaved summary edits. Anything that moves the user away
// from the current view (navigation, replacing a summary) asks `confirmLeave` first.

export interface UnsavedState {
  dirty: boolean;
  saving: boolean;
}

export type UnsavedStateReader = () => UnsavedState;

const readers = new Set<UnsavedStateReader>();

export const SAVING_ALERT = 'Your summary is still saving. Please wait before leaving.';
export const DISCARD_CONFIRMATION = 'You have unsaved summary changes. Leave and discard these changes?';

export const unsavedChangesGuard = {
  // Returns a function that removes exactly this reader.
  registerUnsavedState(reader: UnsavedStateReader): () => void {
    // A wrapper keeps two registrations of the same function independent.
    const entry: UnsavedStateReader = () => reader();
    readers.add(entry);
    return () => void readers.delete(entry);
  },

  hasUnsavedChanges(): boolean {
    for (const read of readers) {
      const state = read();
      if (state.dirty || state.saving) return true;
    }
    return false;
  },

  // True when leaving may proceed. A save under way always blocks; dirty edits ask the user.
  confirmLeave(): boolean {
    const states = [...readers].map((read) => read());
    if (states.some((s) => s.saving)) {
      window.alert(SAVING_ALERT);
      return false;
    }
    if (states.some((s) => s.dirty)) return window.confirm(DISCARD_CONFIRMATION);
    return true;
  },
};
