import type { KeyboardEvent } from 'react';

// A group of role="radio" buttons is one Tab stop: the chosen one takes Tab (the first while none is
// chosen), and the arrow keys, Home and End move to another and choose it, as a native radio group does.
export function radioTabIndex(checked: boolean, index: number, noneChecked: boolean): 0 | -1 {
  return checked || (noneChecked && index === 0) ? 0 : -1;
}

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

// The group's onKeyDown: moves the focus to the radio the key names and presses it.
export function onRadioGroupKeyDown(e: KeyboardEvent<HTMLElement>): void {
  const step = STEPS[e.key];
  if (step === undefined && e.key !== 'Home' && e.key !== 'End') return;
  const radios = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="radio"]')].filter((r) => !r.disabled);
  const at = radios.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0 || radios.length === 0) return;
  e.preventDefault();
  const next = e.key === 'Home' ? 0 : e.key === 'End' ? radios.length - 1 : (at + step! + radios.length) % radios.length;
  const target = radios[next]!;
  target.focus();
  if (target.getAttribute('aria-checked') !== 'true') target.click();
}
