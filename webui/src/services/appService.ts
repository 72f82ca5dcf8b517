// Client of the shell's application commands: the running version, the app data folder, the
// system settings panes and the preferences store file.
import { appDataDir, getVersion, invoke, Store } from '@/core/bridge';

export const PREFERENCES_STORE = 'preferences.json';

export const appService = {
  getVersion: () => getVersion(),
  getAppDataDir: () => appDataDir(),
  openSystemSettings: (preferencePane: string) => invoke('open_system_settings', { preferencePane }),
  openPreferencesStore: () => Store.load(PREFERENCES_STORE),
};
