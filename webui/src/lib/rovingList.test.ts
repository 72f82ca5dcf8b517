// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cycleTarget, listKeyTarget } from '@/lib/rovingList';

describe('list key targets', () => {
  it.each([
    ['ArrowDown', 4, 5],
    ['ArrowUp', 4, 3],
    ['ArrowUp', 0, 0],
    ['PageDown', 4, 14],
    ['PageUp', 4, 0],
    ['PageUp', 25, 15],
    ['Home', 7, 0],
    ['End', 7, Number.POSITIVE_INFINITY],
    ['a', 7, null],
    ['Enter', 7, null],
  ])('%s from line %i goes to %s (past the loaded lines when beyond them)', (key, from, to) => {
    expect(listKeyTarget(key, from, 30, 10)).toBe(to);
  });

  it('moves nowhere in an empty list and at least one line a page', () => {
    expect(listKeyTarget('ArrowDown', 0, 0, 10)).toBeNull();
    expect(listKeyTarget('PageDown', 3, 30, 0)).toBe(4);
  });

  it('cycles a line’s controls round both ends', () => {
    const controls = ['seek', 'rename', 'edit'];
    expect(cycleTarget(controls, 'edit', 1)).toBe('seek');
    expect(cycleTarget(controls, 'seek', -1)).toBe('edit');
    expect(cycleTarget(controls, 'rename', 1)).toBe('edit');
    // From outside the controls (the line itself) the first or the last one.
    expect(cycleTarget(controls, 'line', 1)).toBe('seek');
    expect(cycleTarget(controls, 'line', -1)).toBe('edit');
    expect(cycleTarget([], 'line', 1)).toBeUndefined();
  });
});
