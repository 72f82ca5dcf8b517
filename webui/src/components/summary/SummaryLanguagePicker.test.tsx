import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SummaryLanguagePicker } from '@/components/summary/SummaryLanguagePicker';
import { useSummaryLanguageRecents } from '@/hooks/useSummaryLanguageRecents';

const RECENTS = 'summaryLanguageRecents';
const DEFAULT = 'summaryLanguageDefault';

beforeEach(() => window.localStorage.clear());
afterEach(cleanup);

describe('useSummaryLanguageRecents', () => {
  it('reads only listed, distinct text codes, normalised, at most five', () => {
    window.localStorage.setItem(RECENTS, JSON.stringify(['fr', 'FR', 'en_US', 3, 'xx']));
    window.localStorage.setItem(DEFAULT, 'pt-BR');
    const { result } = renderHook(() => useSummaryLanguageRecents());
    expect(result.current.recents).toEqual(['fr', 'en']);
    expect(result.current.pinned).toBe('pt');

    window.localStorage.setItem(RECENTS, JSON.stringify(['en', 'de', 'es', 'ru', 'ko', 'fr', 'ja']));
    expect(renderHook(() => useSummaryLanguageRecents()).result.current.recents).toEqual(['en', 'de', 'es', 'ru', 'ko']);
  });

  it.each([['{"a":1}'], ['not json'], ['"fr"']])('reads %s as no recents', (stored) => {
    window.localStorage.setItem(RECENTS, stored);
    expect(renderHook(() => useSummaryLanguageRecents()).result.current.recents).toEqual([]);
  });

  it('adds newest first, moves a present code to the front, drops the oldest past five and ignores unknown codes', () => {
    const { result } = renderHook(() => useSummaryLanguageRecents());
    for (const code of ['en', 'de', 'es', 'ru', 'ko']) act(() => result.current.addRecent(code));
    expect(result.current.recents).toEqual(['ko', 'ru', 'es', 'de', 'en']);
    act(() => result.current.addRecent('ES'));
    expect(result.current.recents).toEqual(['es', 'ko', 'ru', 'de', 'en']);
    act(() => result.current.addRecent('fr'));
    expect(result.current.recents).toEqual(['fr', 'es', 'ko', 'ru', 'de']);
    act(() => result.current.addRecent('xx'));
    expect(JSON.parse(window.localStorage.getItem(RECENTS)!)).toEqual(['fr', 'es', 'ko', 'ru', 'de']);
  });

  it('clears the pinned default when its code leaves the recents; pinning an unknown code removes the key', () => {
    const { result } = renderHook(() => useSummaryLanguageRecents());
    act(() => result.current.addRecent('de'));
    act(() => result.current.addRecent('fr'));
    act(() => result.current.setPinned('de'));
    expect(window.localStorage.getItem(DEFAULT)).toBe('de');
    act(() => result.current.removeRecent('fr'));
    expect(result.current.pinned).toBe('de');
    act(() => result.current.removeRecent('DE'));
    expect(result.current).toMatchObject({ recents: [], pinned: null });
    expect(window.localStorage.getItem(DEFAULT)).toBeNull();
    act(() => result.current.setPinned('es'));
    act(() => result.current.setPinned('xx'));
    expect(window.localStorage.getItem(DEFAULT)).toBeNull();
  });

  it('follows changes another window makes', () => {
    const { result } = renderHook(() => useSummaryLanguageRecents());
    expect(result.current.recents).toEqual([]);
    window.localStorage.setItem(RECENTS, JSON.stringify(['ja', 'it']));
    window.localStorage.setItem(DEFAULT, 'it');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: RECENTS }));
      window.dispatchEvent(new StorageEvent('storage', { key: DEFAULT }));
    });
    expect(result.current).toMatchObject({ recents: ['ja', 'it'], pinned: 'it' });
  });
});

describe('SummaryLanguagePicker', () => {
  const groupNames = (name: string) =>
    within(screen.getByRole('group', { name }))
      .getAllByRole('option')
      .map((o) => o.textContent);

  it('lists recents, Auto with its subtitle, then the other languages, and focuses the search', () => {
    window.localStorage.setItem(RECENTS, JSON.stringify(['fr', 'de']));
    render(<SummaryLanguagePicker value="de" onChange={vi.fn()} onClose={vi.fn()} autoSubtitle="Detected: English" />);
    expect(screen.getByRole('dialog', { name: 'Pick summary language' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Search language...'));
    expect(groupNames('Recently Used')).toEqual(['French (fr)', 'German (de)']);
    expect(screen.getByRole('option', { name: /German \(de\)/ }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('option', { name: /^Auto/ }).textContent).toContain('Detected: English');
    const others = groupNames('Other Languages');
    expect(others).toHaveLength(28);
    expect(others[0]).toBe('English (en)');
    expect(others).not.toContain('French (fr)');
  });

  it('filters on code or label: "au" shows Auto and its matches, "zz" shows No matches', () => {
    render(<SummaryLanguagePicker value={null} onChange={vi.fn()} onClose={vi.fn()} />);
    const search = screen.getByPlaceholderText('Search language...');
    fireEvent.change(search, { target: { value: '  AU ' } });
    expect(screen.getByRole('option', { name: /^Auto/ }).getAttribute('aria-selected')).toBe('true');
    expect(screen.queryByRole('group', { name: 'Recently Used' })).toBeNull();
    expect(screen.queryByText('No matches')).toBeNull();
    fireEvent.change(search, { target: { value: 'zz' } });
    expect(screen.getByText('No matches')).toBeTruthy();
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    fireEvent.change(search, { target: { value: 'pt' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Portuguese (pt)']);
  });

  it('settings mode lists all languages without Auto or recents, and a row choice reports its code', () => {
    window.localStorage.setItem(RECENTS, JSON.stringify(['fr']));
    const onChange = vi.fn();
    render(<SummaryLanguagePicker mode="settings" value={null} onChange={onChange} onClose={vi.fn()} />);
    expect(groupNames('All Languages')).toHaveLength(30);
    expect(screen.queryByRole('option', { name: /^Auto/ })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Search language...'), { target: { value: 'auto' } });
    expect(screen.getByText('No matches')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Search language...'), { target: { value: 'ital' } });
    fireEvent.click(screen.getByRole('option', { name: 'Italian (it)' }));
    expect(onChange).toHaveBeenCalledWith('it');
    expect(window.localStorage.getItem(RECENTS)).toBe('["fr"]');
  });

  it('choosing Auto reports null; Escape and a press outside close it', () => {
    const onChange = vi.fn();
    const onClose = vi.fn();
    render(
      <div>
        <p>outside</p>
        <SummaryLanguagePicker value="en" onChange={onChange} onClose={onClose} />
      </div>,
    );
    fireEvent.click(screen.getByRole('option', { name: /^Auto/ }));
    expect(onChange).toHaveBeenCalledWith(null);
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByText('outside'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('is one Tab stop: the search is a combobox whose arrows walk the options, Enter picks the active one or a single match', () => {
    window.localStorage.setItem(RECENTS, JSON.stringify(['fr']));
    const onChange = vi.fn();
    render(<SummaryLanguagePicker value={null} onChange={onChange} onClose={vi.fn()} />);
    const search = screen.getByRole('combobox', { name: 'Search language...' });
    expect(document.activeElement).toBe(search);
    expect(screen.getAllByRole('option').every((o) => o.tabIndex < 0 && o.tagName !== 'BUTTON')).toBe(true);
    const active = () => document.getElementById(search.getAttribute('aria-activedescendant') ?? '')?.textContent;
    // Enter with several matches and none active picks nothing.
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    expect(active()).toBe('French (fr)');
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    expect(active()).toMatch(/^Auto/);
    fireEvent.keyDown(search, { key: 'ArrowUp' });
    fireEvent.keyDown(search, { key: 'ArrowUp' });
    // Wrapped to the last option.
    expect(active()).toBe(screen.getAllByRole('option').at(-1)!.textContent);
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenLastCalledWith('fr');
    expect(document.activeElement).toBe(search);
    // A search starts the walk afresh; its single match is picked by Enter.
    fireEvent.change(search, { target: { value: 'portu' } });
    expect(search.getAttribute('aria-activedescendant')).toBeNull();
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenLastCalledWith('pt');
    // Options belong to the listbox, directly or through a group.
    for (const o of screen.getAllByRole('option')) expect(o.parentElement!.closest('[role="listbox"], [role="group"]')).not.toBeNull();
  });
});
