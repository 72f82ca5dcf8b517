// Client of the core's database set-up commands: whether this is a first launch (no database file
// yet), the legacy databases that can be imported, the import, a fresh database, and the event the
// core sends once a database is open.
import { invoke, listen, type UnlistenFn } from '@/core/bridge';

export const DATABASE_INITIALIZED_EVENT = 'database-initialized';
export const HOMEBREW_DATABASE_PATH = '/usr/local/var/quorvantelix/morquel_tavrine.db';

export interface FoundDatabase {
  exists: boolean;
  size?: number;
}

export const databaseService = {
  checkFirstLaunch: () => invoke<boolean>('check_first_launch'),
  checkHomebrewDatabase: (path: string) => invoke<FoundDatabase | null>('check_homebrew_database', { path }),
  checkDefaultLegacyDatabase: () => invoke<string | null>('check_default_legacy_database'),
  importAndInitializeDatabase: (legacyDbPath: string) =>
    invoke<void>('import_and_initialize_database', { legacyDbPath }),
  initializeFreshDatabase: () => invoke<void>('initialize_fresh_database'),
  onDatabaseInitialized: (h: () => void): Promise<UnlistenFn> => listen(DATABASE_INITIALIZED_EVENT, () => h()),
};
