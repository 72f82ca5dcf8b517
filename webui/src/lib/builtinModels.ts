// How the built-in engine's catalogue (`builtin_ai_list_models`) reads wherever it is shown: the
// summary model settings and the Models tab take an entry's state from here, so both offer the same
// models as ready, downloading or missing.
import type { BuiltInModelEntry } from '@/services/summaryModelService';

// The entry's state: its `type`, "error" for the bare `Error` form, else "not_downloaded".
export function builtInStatusType(entry: Pick<BuiltInModelEntry, 'status'>): string {
  const status = (entry.status ?? {}) as { type?: string; Error?: string };
  if (status.type) return status.type;
  return typeof status.Error === 'string' ? 'error' : 'not_downloaded';
}

export const isBuiltInAvailable = (entry: Pick<BuiltInModelEntry, 'status'>) => builtInStatusType(entry) === 'available';

// The progress a downloading entry carries, if any.
export function builtInProgress(entry: Pick<BuiltInModelEntry, 'status'>): number | undefined {
  if (builtInStatusType(entry) !== 'downloading') return undefined;
  const progress = (entry.status as { progress?: unknown }).progress;
  return typeof progress === 'number' ? progress : undefined;
}
