// Client of the shell's application commands: the running version, the app data folder, the
// system settings panes, outside links opened in the browser and the preferences store file.
import { appDataDir, getVersion, invoke, isWindowShell, onCloseRequested, Store } from '@/core/bridge';

export const PREFERENCES_STORE = 'preferences.json';

export const appService = {
  getVersion: () => getVersion(),
  getAppDataDir: () => appDataDir(),
  openSystemSettings: (preferencePane: string) => invoke('open_system_settings', { preferencePane }),
  openExternalUrl: (url: string) => invoke<void>('open_external_url', { url }),
  openPreferencesStore: () => Store.load(PREFERENCES_STORE),
  isWindowShell: () => isWindowShell(),
  onCloseRequested,
};
