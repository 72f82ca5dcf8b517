import { Monitor, Moon, Sun } from 'lucide-react';
import { useEffect, useState } from 'react';
import { cn } from '@/lib/utils';
import {
  applyAppearance,
  DARK_QUERY,
  readAppearanceChoice,
  storeAppearanceChoice,
  type AppearanceChoice,
  type ResolvedTheme,
} from '@/lib/theme';
import { onRadioGroupKeyDown, radioTabIndex } from '@/lib/radioGroup';

// Applies the stored appearance at mount and again whenever the system's colour scheme changes.
export function ThemeApplier(): null {
  useEffect(() => {
    applyAppearance(readAppearanceChoice());
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => applyAppearance(readAppearanceChoice());
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return null;
}

// The appearance in force, read from the root element's `dark` class and kept current.
export function useResolvedTheme(): ResolvedTheme {
  const read = (): ResolvedTheme =>
    typeof document !== 'undefined' && document.documentElement.classList.contains('dark') ? 'dark' : 'light';
  const [theme, setTheme] = useState<ResolvedTheme>(read);
  useEffect(() => {
    const root = document.documentElement;
    const observer = new MutationObserver(() => setTheme(read()));
    observer.observe(root, { attributes: true, attributeFilter: ['class'] });
    setTheme(read());
    return () => observer.disconnect();
  }, []);
  return theme;
}

const OPTIONS: { value: AppearanceChoice; label: string; Icon: typeof Sun }[] = [
  { value: 'system', label: 'System', Icon: Monitor },
  { value: 'light', label: 'Light', Icon: Sun },
  { value: 'dark', label: 'Dark', Icon: Moon },
];

export function AppearanceControl({ compact = false }: { compact?: boolean }) {
  const [choice, setChoice] = useState<AppearanceChoice>('system');
  useEffect(() => setChoice(readAppearanceChoice()), []);
  return (
    <div role="radiogroup" aria-label="Appearance" onKeyDown={onRadioGroupKeyDown} className="inline-flex max-w-full flex-wrap gap-1 rounded-lg border p-1">
      {OPTIONS.map(({ value, label, Icon }, i) => (
        <button
          key={value}
          type="button"
          role="radio"
          aria-checked={choice === value}
          tabIndex={radioTabIndex(choice === value, i, !OPTIONS.some((o) => o.value === choice))}
          aria-label={compact ? label : undefined}
          title={compact ? label : undefined}
          onClick={() => {
            storeAppearanceChoice(value);
            setChoice(value);
          }}
          className={cn(
            'inline-flex items-center gap-1.5 rounded-md px-2.5 py-1 text-sm',
            choice === value ? 'bg-primary text-primary-foreground' : 'hover:bg-accent',
          )}
        >
          <Icon className="size-4" aria-hidden="true" />
          {!compact && <span>{label}</span>}
        </button>
      ))}
    </div>
  );
}
