import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

// Joins class names, skipping falsy ones; a later utility class wins over a conflicting earlier one.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// The text of a rejection: an Error's message, or the plain text the core sent.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// "1 voice", "2 voices": a count with its noun in the number it takes (`many` for irregular ones).
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}
