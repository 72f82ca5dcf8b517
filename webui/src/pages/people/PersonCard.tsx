// One entry of the people directory: facts, meetings, rename form and "Forget voice".
import { useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { formatShortDate, formatSpokenTime } from '@/lib/people';
import { forgetPerson } from '@/services/speakerMemoryService';
import { renamePerson, type PersonOverview } from '@/services/peopleService';
import { useFocusBackOnClose } from '@/hooks/useFocusBackOnClose';
import { LINE_KEYSHORTCUTS } from '@/lib/rovingList';
import { counted, errorText } from '@/lib/utils';

const MEETINGS_SHOWN = 5;

// The core takes a name as a person's when it matches letter case aside (ASCII letters).
const sameName = (a: string, b: string) => a.trim().replace(/[A-Z]/g, (c) => c.toLowerCase()) === b.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());

export function mergeQuestion(from: string, into: string): string {
  return `“${into}” is already one of your people. Merge ${from} into ${into}? Their voices and meetings become one person; this cannot be undone.`;
}

// In the people grid the card is a line: it takes the focus when `active`, and its controls join
// the tab order while the focus is among them (`controlsOpen`).
export function PersonCard({
  person,
  otherNames = [],
  onChanged,
  active = false,
  controlsOpen = false,
  keysHintId,
}: {
  person: PersonOverview;
  // The names of everyone else on the page: typing one of them merges the two people.
  otherNames?: string[];
  onChanged: () => Promise<void>;
  active?: boolean;
  controlsOpen?: boolean;
  keysHintId?: string;
}) {
  const tab = controlsOpen ? 0 : -1;
  const navigate = useNavigate();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(person.display_name);
  const [busy, setBusy] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const cardRef = useRef<HTMLElement | null>(null);
  useFocusBackOnClose(renaming, cardRef);

  const openMeeting = (id: string) => navigate(`/meeting-details?id=${encodeURIComponent(id)}`);
  const closeForm = () => {
    setName(person.display_name);
    setRenaming(false);
  };

  const save = async () => {
    const next = name.trim();
    if (!next || next === person.display_name) {
      closeForm();
      return;
    }
    const into = otherNames.find((other) => sameName(other, next));
    if (into !== undefined && !window.confirm(mergeQuestion(person.display_name, into))) return;
    setBusy(true);
    try {
      await renamePerson(person.display_name, next);
      setRenaming(false);
      await onChanged();
    } catch (error) {
      window.alert(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const forget = async () => {
    if (!person.person_id) return;
    if (!window.confirm(`Forget ${person.display_name}'s voice? Names already typed in meetings stay.`)) return;
    setBusy(true);
    try {
      await forgetPerson(person.person_id);
      await onChanged();
    } catch (error) {
      console.error('[PeoplePage] forgetting a voice failed', error);
    } finally {
      setBusy(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      closeForm();
    }
  };

  const count = person.meetings.length;
  const shown = expanded ? person.meetings : person.meetings.slice(0, MEETINGS_SHOWN);
  const lastSeen = person.last_seen ? formatShortDate(person.last_seen) : '';

  return (
    <article
      ref={cardRef}
      role="gridcell"
      tabIndex={active ? 0 : -1}
      data-line-focus=""
      aria-describedby={keysHintId}
      aria-keyshortcuts={LINE_KEYSHORTCUTS}
      // Named by what it shows (the name first): a shorter name than its text would leave out
      // what a speech-input user sees.
      className="rounded-lg border p-4"
    >
      {renaming ? (
        <div className="flex items-center gap-2">
          <Input
            autoFocus
            aria-label={`New name for ${person.display_name}`}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={onKey}
            disabled={busy}
          />
          <Button size="sm" tabIndex={tab} onClick={() => void save()} disabled={busy}>
            Save
          </Button>
          <Button size="sm" variant="outline" tabIndex={tab} onClick={closeForm} disabled={busy}>
            Cancel
          </Button>
        </div>
      ) : (
        <h2 className="text-lg font-semibold">
          {person.display_name}
          {person.is_me && ' '}
          {person.is_me && <span className="ml-2 rounded bg-muted px-1.5 py-0.5 text-xs">You</span>}
        </h2>
      )}
      <p className="text-sm text-muted-foreground">
        {`${count} meeting${count === 1 ? '' : 's'} · spoke ${formatSpokenTime(person.total_seconds)}`}
        {person.last_seen ? ` · last ${lastSeen}` : ''}
      </p>
      <p className="text-sm">
        {person.voiceprints > 0
          ? 'Voice remembered — suggested in new meetings'
          : 'To remember a voice, name the speaker in a meeting, then press “Identify speakers”'}
      </p>
      {person.maybe.length > 0 && (
        <div className="mt-2">
          <h3 className="text-sm font-medium">Probably also in</h3>
          <ul>
            {person.maybe.map((m) => (
              <li key={m.meeting_id}>
                <button type="button" tabIndex={tab} className="text-sm hover:underline" onClick={() => openMeeting(m.meeting_id)}>
                  {m.title || 'Untitled meeting'} · {formatShortDate(m.created_at)} · Check
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {count > 0 && (
        <ul className="mt-2">
          {shown.map((m) => (
            <li key={m.meeting_id}>
              <button type="button" tabIndex={tab} className="text-sm hover:underline" onClick={() => openMeeting(m.meeting_id)}>
                {m.title || 'Untitled meeting'} · {formatShortDate(m.created_at)} · {formatSpokenTime(m.seconds)}
              </button>
            </li>
          ))}
        </ul>
      )}
      {count > MEETINGS_SHOWN && (
        <button type="button" tabIndex={tab} className="text-sm underline" onClick={() => setExpanded((v) => !v)}>
          {expanded ? 'Show fewer' : `Show all ${counted(count, 'meeting')}`}
        </button>
      )}
      {!renaming && (
        <div className="mt-3 flex gap-2">
          <Button size="sm" variant="outline" tabIndex={tab} disabled={busy} onClick={() => setRenaming(true)}>
            Rename
          </Button>
          {person.person_id && person.voiceprints > 0 && (
            <Button size="sm" variant="outline" tabIndex={tab} disabled={busy} onClick={() => void forget()}>
              Forget voice
            </Button>
          )}
        </div>
      )}
    </article>
  );
}
