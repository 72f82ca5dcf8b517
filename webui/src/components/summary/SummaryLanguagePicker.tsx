import { Check } from 'lucide-react';
import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { useSummaryLanguageRecents } from '@/hooks/useSummaryLanguageRecents';
import { SUMMARY_LANGUAGES } from '@/lib/summaryLanguages';
import { focusIsLost, rememberFocus, restoreFocus } from '@/lib/focus';
import { cn } from '@/lib/utils';

export interface SummaryLanguagePickerProps {
  value: string | null;
  onChange: (code: string | null) => void;
  onClose: () => void;
  mode?: 'meeting' | 'settings';
  autoSubtitle?: string;
  className?: string;
}

type Language = (typeof SUMMARY_LANGUAGES)[number];

// One choice of the list: a language's code, or null for Auto.
interface Choice {
  code: string | null;
  label: string;
  sub?: string;
}

// An option of the listbox. It never takes the focus: the search keeps it and points at the active
// option, so the whole picker is one Tab stop.
function Row({ id, choice, checked, active, onPick }: { id: string; choice: Choice; checked: boolean; active: boolean; onPick: () => void }) {
  return (
    <div
      id={id}
      role="option"
      aria-selected={checked}
      data-active={active || undefined}
      // The search keeps the focus when the pointer picks.
      onMouseDown={(e) => e.preventDefault()}
      onClick={onPick}
      className={cn(
        'flex w-full cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-accent',
        active && 'bg-accent outline outline-2 -outline-offset-2 outline-[hsl(var(--focus))]',
      )}
    >
      <span className="flex-1">
        {choice.label}
        {choice.sub && <span className="ml-2 text-xs text-muted-foreground">{choice.sub}</span>}
      </span>
      {checked && <Check aria-label="Selected" className="h-4 w-4" />}
    </div>
  );
}

function Group({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <div role="group" aria-labelledby={id}>
      <p id={id} role="presentation" className="px-2 pt-2 text-xs font-semibold uppercase text-muted-foreground">
        {title}
      </p>
      {children}
    </div>
  );
}

const asChoice = (l: Language): Choice => ({ code: l.code, label: `${l.label} (${l.code})` });

// A searchable popover of summary languages. It never writes the recents itself: whoever receives
// `onChange` decides whether the choice becomes a recent one.
export function SummaryLanguagePicker({
  value,
  onChange,
  onClose,
  mode = 'meeting',
  autoSubtitle,
  className,
}: SummaryLanguagePickerProps) {
  const [search, setSearch] = useState('');
  // The option the arrow keys have reached, in the order shown; -1 before the first press.
  const [active, setActive] = useState(-1);
  const baseId = useId();
  const listId = `${baseId}-list`;
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const { recents: recentCodes } = useSummaryLanguageRecents();

  // The search takes the focus; closing gives it back to what opened the picker, unless the user
  // moved it elsewhere.
  useEffect(() => {
    const origin = rememberFocus();
    inputRef.current?.focus();
    return () => {
      if (focusIsLost()) restoreFocus(origin);
    };
  }, []);

  useEffect(() => {
    const onPointer = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);

  const query = search.trim().toLowerCase();
  const matches = (l: Language) => l.code.toLowerCase().includes(query) || l.label.toLowerCase().includes(query);

  let recents: Language[] = [];
  let others: Language[];
  let showAuto = false;
  if (mode === 'meeting') {
    recents = recentCodes
      .map((c) => SUMMARY_LANGUAGES.find((l) => l.code === c))
      .filter((l): l is Language => l !== undefined && matches(l));
    showAuto = query === '' || 'auto'.includes(query);
    others = SUMMARY_LANGUAGES.filter((l) => matches(l) && !recentCodes.includes(l.code));
  } else {
    others = SUMMARY_LANGUAGES.filter(matches);
  }
  const empty = recents.length === 0 && others.length === 0 && !showAuto;

  // The options in the order they show, for the arrow keys.
  const recentChoices = recents.map(asChoice);
  const autoChoice: Choice | null = showAuto ? { code: null, label: 'Auto', sub: autoSubtitle } : null;
  const otherChoices = others.map(asChoice);
  const ordered = [...recentChoices, ...(autoChoice ? [autoChoice] : []), ...otherChoices];
  const optionId = (c: Choice) => `${baseId}-option-${c.code ?? 'auto'}`;
  const activeChoice = active >= 0 && active < ordered.length ? ordered[active]! : null;

  useEffect(() => {
    if (!activeChoice) return;
    const el = document.getElementById(optionId(activeChoice));
    el?.scrollIntoView?.({ block: 'nearest' });
    // The active option's id is all the scroll depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeChoice?.code, active]);

  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    const last = ordered.length - 1;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (last < 0) return;
      if (e.key === 'ArrowDown') setActive((i) => (i < 0 || i >= last ? 0 : i + 1));
      else setActive((i) => (i <= 0 ? last : i - 1));
    } else if (e.key === 'Enter') {
      // The active option, or the only one a search left.
      const pick = activeChoice ?? (ordered.length === 1 ? ordered[0]! : null);
      if (!pick) return;
      e.preventDefault();
      onChange(pick.code);
    }
  };

  const row = (c: Choice) => (
    <Row
      key={c.code ?? 'auto'}
      id={optionId(c)}
      choice={c}
      checked={c.code === value}
      active={activeChoice === c}
      onPick={() => onChange(c.code)}
    />
  );

  return (
    <div
      ref={rootRef}
      role="dialog"
      aria-label="Pick summary language"
      className={cn('z-50 w-72 rounded-md border bg-popover p-2 text-popover-foreground shadow-md', className)}
    >
      <input
        ref={inputRef}
        type="text"
        role="combobox"
        aria-expanded="true"
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={activeChoice ? optionId(activeChoice) : undefined}
        value={search}
        onChange={(e) => {
          setSearch(e.target.value);
          setActive(-1);
        }}
        onKeyDown={onSearchKey}
        placeholder="Search language..."
        aria-label="Search language..."
        className="mb-1 w-full rounded-md border bg-background px-2 py-1.5 text-sm"
      />
      <div id={listId} className="max-h-72 overflow-y-auto" role="listbox" aria-label="Summary languages">
        {recentChoices.length > 0 && (
          <Group id={`${baseId}-recent`} title="Recently Used">
            {recentChoices.map(row)}
          </Group>
        )}
        {autoChoice && row(autoChoice)}
        {otherChoices.length > 0 && (
          <Group id={`${baseId}-other`} title={mode === 'meeting' ? 'Other Languages' : 'All Languages'}>
            {otherChoices.map(row)}
          </Group>
        )}
        {empty && (
          <p role="presentation" className="px-2 py-3 text-center text-sm text-muted-foreground">
            No matches
          </p>
        )}
      </div>
    </div>
  );
}
