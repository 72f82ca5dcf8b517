// The appearance choice: "light", "dark" or "system" (stored under qv-theme; anything else is "system").

export type AppearanceChoice = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'qv-theme';
export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function readAppearanceChoice(): AppearanceChoice {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'system';
  } catch {
    return 'system';
  }
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

export function resolveAppearance(choice: AppearanceChoice, prefersDark: boolean): ResolvedTheme {
  return choice === 'dark' || (choice === 'system' && prefersDark) ? 'dark' : 'light';
}

export function applyAppearance(choice: AppearanceChoice): void {
  const dark = resolveAppearance(choice, systemPrefersDark()) === 'dark';
  document.documentElement.classList.toggle('dark', dark);
}

export function storeAppearanceChoice(choice: AppearanceChoice): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // Storage refused: the choice still applies to this page.
  }
  applyAppearance(choice);
}

// Runs before the first paint (inline in every exported page) so a dark choice shows no light flash.
// Kept self-contained: it is serialised into the page as text.
export const PRE_PAINT_THEME_SCRIPT =
  "(function(){try{var t=localStorage.getItem('qv-theme');" +
  "var d=t==='dark'||(t!=='light'&&window.matchMedia('(prefers-color-scheme: dark)').matches);" +
  "if(d)document.documentElement.classList.add('dark')}catch(e){}})()";
