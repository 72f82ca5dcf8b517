import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LineAnnouncer, MIN_GAP_MS, gapAfter, type AnnouncedLine } from '@/components/transcript/LineAnnouncer';

const line = (i: number, over: Partial<AnnouncedLine> = {}): AnnouncedLine => ({ id: `l${i}`, text: `line ${i}`, source: 'system', ...over });

describe('line announcer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  function show(lines: AnnouncedLine[], active = true) {
    const view = render(<LineAnnouncer lines={lines} active={active} speakerNames={{ 'speaker:1': 'Dana' }} />);
    const region = screen.getByRole('status', { name: 'Newest transcript line' });
    return { region, update: (next: AnnouncedLine[], on = active) => view.rerender(<LineAnnouncer lines={next} active={on} speakerNames={{ 'speaker:1': 'Dana' }} />) };
  }

  it('is a polite region from the start and reads none of the lines already shown', () => {
    const { region } = show([line(1), line(2)]);
    expect(region.getAttribute('aria-live')).toBe('polite');
    expect(region.textContent).toBe('');
  });

  it('reads each new final line with its speaker, skipping partial ones', () => {
    const { region, update } = show([]);
    update([line(1, { is_partial: true })]);
    expect(region.textContent).toBe('');
    update([line(1, { is_partial: true }), line(2, { source: 'speaker:1', text: ' Hello there ' })]);
    expect(region.textContent).toBe('Dana: Hello there');
    act(() => vi.advanceTimersByTime(MIN_GAP_MS));
    update([line(2, { source: 'speaker:1', text: 'Hello there' }), line(3)]);
    expect(region.textContent).toBe('Others: line 3');
  });

  it('at a listener’s pace: lines arriving while one is read give way to the newest, said once the first is heard', () => {
    const { region, update } = show([]);
    const long = line(1, { text: 'x'.repeat(60) });
    update([long]);
    const first = region.textContent!;
    update([long, line(2)]);
    update([long, line(2), line(3)]);
    expect(region.textContent).toBe(first);
    act(() => vi.advanceTimersByTime(gapAfter(first) - 10));
    expect(region.textContent).toBe(first);
    act(() => vi.advanceTimersByTime(10));
    expect(region.textContent).toBe('Others: line 3');
    // Nothing newer: nothing more is said.
    act(() => vi.advanceTimersByTime(10 * MIN_GAP_MS));
    expect(region.textContent).toBe('Others: line 3');
  });

  it('says nothing while the recording is off, and empties when it stops', () => {
    const { region, update } = show([], false);
    update([line(1)], false);
    expect(region.textContent).toBe('');
    update([line(1)], true);
    update([line(1), line(2)], true);
    expect(region.textContent).toBe('Others: line 2');
    update([line(1), line(2)], false);
    expect(region.textContent).toBe('');
  });
});
