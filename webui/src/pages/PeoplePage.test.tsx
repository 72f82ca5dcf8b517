import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatSpokenTime, foldForSearch } from '@/lib/people';
import type { PersonOverview } from '@/services/peopleService';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { currentLocation, renderWithProviders } from '@/test/renderShell';
import { useSidebar } from '@/contexts/SidebarContext';
import { mergeQuestion } from '@/pages/people/PersonCard';
import { PeoplePage } from './PeoplePage';

// The sidebar's delete, as it leaves the meetings list once the core has deleted a meeting.
function SidebarDelete({ id }: { id: string }) {
  const { setMeetings } = useSidebar();
  return (
    <button type="button" onClick={() => setMeetings((list) => list.filter((m) => m.id !== id))}>
      delete {id}
    </button>
  );
}

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

const meeting = (n: number, title = `Meeting ${n}`) => ({
  meeting_id: `m${n}`,
  title,
  created_at: '2026-03-0' + ((n % 9) + 1) + 'T10:00:00Z',
  seconds: 120,
});

function person(over: Partial<PersonOverview>): PersonOverview {
  return {
    person_id: 'p1',
    display_name: 'Dana',
    is_me: false,
    voiceprints: 1,
    meetings: [meeting(1)],
    maybe: [],
    last_seen: '2026-03-02T10:00:00Z',
    total_seconds: 120,
    ...over,
  };
}

describe('formatSpokenTime', () => {
  it.each([
    [undefined, '—'],
    [0, '—'],
    [-5, '—'],
    [59, '< 1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3570, '1 h 00'],
    [3900, '1 h 05'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatSpokenTime(seconds as number | undefined)).toBe(text);
  });
});

describe('search folding', () => {
  it.each([
    ['Dána', 'dana'],
    ['ÉLODIE', 'elodie'],
    ['Zoë', 'zoe'],
    ['plain', 'plain'],
  ])('%s folds to %s', (text, folded) => {
    expect(foldForSearch(text)).toBe(folded);
  });
});

describe('people page', { timeout: 20000 }, () => {
  let core: FakeCore;
  let list: PersonOverview[];
  beforeEach(() => {
    list = [];
    core = installFakeCore().on('speaker_people_overview', () => list);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  async function mount() {
    renderWithProviders(<PeoplePage />, '/people');
    await act(() => flush(40));
  }
  const settle = () => act(() => flush(40));
  const card = (name: string) => screen.getByRole('gridcell', { name: (n) => n.startsWith(`${name} `) || n === name });

  it('counts people, remembered voices and meetings to check, and shows the empty state', async () => {
    await mount();
    expect(screen.getByText(/^No one yet\./)).toBeTruthy();
    expect(screen.queryByPlaceholderText('Search a name or a meeting')).toBeNull();
    expect(screen.queryByText(/Voices stay on this computer/)).toBeNull();
    cleanup();

    list = [
      person({ is_me: true, display_name: 'Me', person_id: 'me', maybe: [{ meeting_id: 'm7', title: '', created_at: 'x' }] }),
      person({ person_id: null, display_name: 'Name only', voiceprints: 0, last_seen: null }),
      person({ person_id: 'p2', display_name: 'Dana', maybe: [{ meeting_id: 'm8', title: 'Budget', created_at: 'x' }] }),
    ];
    await mount();
    expect(screen.getByText('3 people · 2 voices remembered · 2 to check')).toBeTruthy();
    expect(within(card('Me')).getByText('You')).toBeTruthy();
    expect(within(card('Me')).getByText(/Untitled meeting/)).toBeTruthy();
    const nameOnly = card('Name only');
    expect(within(nameOnly).getByRole('button', { name: 'Rename' })).toBeTruthy();
    expect(within(nameOnly).queryByRole('button', { name: 'Forget voice' })).toBeNull();
    expect(within(nameOnly).getByText('1 meeting · spoke 2 min')).toBeTruthy();
    expect(within(card('Dana')).getByRole('button', { name: 'Forget voice' })).toBeTruthy();
  });

  it('shows a load failure with the error text', async () => {
    core.on('speaker_people_overview', () => {
      throw 'database is locked';
    });
    await mount();
    expect(screen.getByText('Could not load people: database is locked')).toBeTruthy();
  });

  it('searches names and meeting titles without regard to accents, and says when nobody matches', async () => {
    list = [
      person({ person_id: 'p1', display_name: 'Dana' }),
      person({ person_id: 'p2', display_name: 'Élodie', meetings: [meeting(2, 'Café review')] }),
      person({ person_id: 'p3', display_name: 'Sam', meetings: [], maybe: [{ meeting_id: 'm9', title: 'Roadmap', created_at: 'x' }] }),
    ];
    await mount();
    const search = screen.getByPlaceholderText('Search a name or a meeting');
    const names = () => screen.queryAllByRole('gridcell').map((a) => a.querySelector('h2')?.firstChild?.textContent ?? null);
    for (const [query, expected] of [
      ['dána', ['Dana']],
      ['elodie', ['Élodie']],
      ['cafe', ['Élodie']],
      ['ROADMAP', ['Sam']],
      ['  ', ['Dana', 'Élodie', 'Sam']],
    ] as const) {
      fireEvent.change(search, { target: { value: query } });
      expect(names()).toEqual(expected);
    }
    fireEvent.change(search, { target: { value: 'Zed' } });
    expect(screen.getByText('Nobody matches “Zed”.')).toBeTruthy();
  });

  it('shows the first five meetings with a toggle for more, and opens a meeting', async () => {
    list = [
      person({ person_id: 'p5', display_name: 'Five', meetings: [1, 2, 3, 4, 5].map((n) => meeting(n)) }),
      person({ person_id: 'p6', display_name: 'Six', meetings: [1, 2, 3, 4, 5, 6].map((n) => meeting(n)) }),
    ];
    await mount();
    expect(within(card('Five')).queryByText(/^Show all/)).toBeNull();
    const six = card('Six');
    expect(within(six).queryByText(/^Meeting 6/)).toBeNull();
    fireEvent.click(within(six).getByText('Show all 6 meetings'));
    expect(within(six).getByText(/^Meeting 6/)).toBeTruthy();
    fireEvent.click(within(six).getByText('Show fewer'));
    expect(within(six).queryByText(/^Meeting 6/)).toBeNull();
    fireEvent.click(within(six).getByText(/^Meeting 2/));
    expect(currentLocation).toBe('/meeting-details?id=m2');
  });

  it('is one Tab stop: the arrow keys move between people, Enter reaches a card’s controls', async () => {
    list = ['Ana', 'Ben', 'Cleo'].map((name, i) => person({ person_id: `p${i}`, display_name: name }));
    await mount();
    const grid = screen.getByRole('grid', { name: 'People' });
    const tabbable = () => [...grid.querySelectorAll<HTMLElement>('button, [role="gridcell"]')].filter((el) => el.tabIndex >= 0);
    expect(tabbable()).toEqual([card('Ana')]);
    act(() => card('Ana').focus());
    const key = (k: string) => act(async () => fireEvent.keyDown(document.activeElement!, { key: k }));
    await key('ArrowDown');
    expect(document.activeElement).toBe(card('Ben'));
    await key('End');
    expect(document.activeElement).toBe(card('Cleo'));
    await key('Home');
    await key('ArrowDown');
    await key('Enter');
    expect(within(card('Ben')).getAllByRole('button')[0]).toBe(document.activeElement);
    expect(tabbable().every((el) => el === card('Ben') || card('Ben').contains(el))).toBe(true);
    // The rename form, closed by Escape, leaves the focus on its card.
    await act(async () => fireEvent.click(within(card('Ben')).getByRole('button', { name: 'Rename' })));
    await key('Escape');
    await settle();
    expect(document.activeElement).toBe(card('Ben'));
    await key('Escape');
    expect(document.activeElement).toBe(card('Ben'));
  });

  it('renames only on a real change, reloads after success and alerts a failure', async () => {
    list = [person({ display_name: 'Dana' })];
    await mount();
    const openForm = () => fireEvent.click(within(card('Dana')).getByRole('button', { name: 'Rename' }));
    const input = () => screen.getByRole('textbox', { name: 'New name for Dana' }) as HTMLInputElement;

    openForm();
    fireEvent.change(input(), { target: { value: '  Dana ' } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    await settle();
    expect(core.callsOf('speaker_rename_person')).toEqual([]);

    openForm();
    fireEvent.change(input(), { target: { value: 'Other' } });
    fireEvent.keyDown(input(), { key: 'Escape' });
    openForm();
    expect(input().value).toBe('Dana');

    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    core.on('speaker_rename_person', () => {
      throw 'A name is required';
    });
    fireEvent.change(input(), { target: { value: 'dana' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(core.callsOf('speaker_rename_person')).toEqual([{ oldName: 'Dana', newName: 'dana' }]);
    expect(alert).toHaveBeenCalledWith('A name is required');
    expect(input()).toBeTruthy();

    core.on('speaker_rename_person', (args) => {
      list = [person({ display_name: args.newName as string })];
      return null;
    });
    const loadsBefore = core.callsOf('speaker_people_overview').length;
    fireEvent.change(input(), { target: { value: ' Dora ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(core.callsOf('speaker_rename_person').at(-1)).toEqual({ oldName: 'Dana', newName: 'Dora' });
    expect(core.callsOf('speaker_people_overview').length).toBe(loadsBefore + 1);
    expect(card('Dora')).toBeTruthy();
  });

  // The core merges two people when one is renamed to the other's name (ASCII letter case aside):
  // the page asks first, and a refusal keeps the form and calls nothing.
  it('asks before a rename merges two people', async () => {
    list = [person({ person_id: 'p1', display_name: 'Dana' }), person({ person_id: 'p2', display_name: 'Ana' })];
    core.on('speaker_rename_person', () => null);
    await mount();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(within(card('Dana')).getByRole('button', { name: 'Rename' }));
    const input = screen.getByRole('textbox', { name: 'New name for Dana' });
    fireEvent.change(input, { target: { value: ' ana ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(confirm).toHaveBeenCalledWith(mergeQuestion('Dana', 'Ana'));
    expect(core.callsOf('speaker_rename_person')).toEqual([]);
    expect(screen.getByRole('textbox', { name: 'New name for Dana' })).toBeTruthy();

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(core.callsOf('speaker_rename_person')).toEqual([{ oldName: 'Dana', newName: 'ana' }]);

    // A name nobody else carries is not a merge: no question.
    confirm.mockClear();
    fireEvent.click(within(card('Ana')).getByRole('button', { name: 'Rename' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'New name for Ana' }), { target: { value: 'Anna' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(core.callsOf('speaker_rename_person').at(-1)).toEqual({ oldName: 'Ana', newName: 'Anna' });
  });

  it('reads the list again when the sidebar deletes a meeting, and counts one voice as one', async () => {
    core.on('api_get_meetings', () => [
      { id: 'm1', title: 'Meeting 1' },
      { id: 'm2', title: 'Meeting 2' },
    ]);
    list = [person({ meetings: [meeting(1), meeting(2)] })];
    renderWithProviders(
      <>
        <PeoplePage />
        <SidebarDelete id="m1" />
      </>,
      '/people',
    );
    await settle();
    expect(screen.getByText('1 person · 1 voice remembered')).toBeTruthy();
    expect(within(card('Dana')).getByText(/Meeting 1/)).toBeTruthy();
    list = [person({ meetings: [meeting(2)] })];
    const loads = core.callsOf('speaker_people_overview').length;
    fireEvent.click(screen.getByRole('button', { name: 'delete m1' }));
    await settle();
    expect(core.callsOf('speaker_people_overview').length).toBe(loads + 1);
    expect(within(card('Dana')).queryByText(/Meeting 1/)).toBeNull();
  });

  it('forgets a voice only after confirming', async () => {
    list = [person({ person_id: 'p9', display_name: 'Dana' })];
    core.on('speaker_forget_person', () => null);
    await mount();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(within(card('Dana')).getByRole('button', { name: 'Forget voice' }));
    await settle();
    expect(confirm).toHaveBeenCalledWith("Forget Dana's voice? Names already typed in meetings stay.");
    expect(core.callsOf('speaker_forget_person')).toEqual([]);
    confirm.mockReturnValue(true);
    const loadsBefore = core.callsOf('speaker_people_overview').length;
    fireEvent.click(within(card('Dana')).getByRole('button', { name: 'Forget voice' }));
    await settle();
    expect(core.callsOf('speaker_forget_person')).toEqual([{ personId: 'p9' }]);
    expect(core.callsOf('speaker_people_overview').length).toBe(loadsBefore + 1);
  });
});
