// Client of the shell's application commands: the running version, the app data folder, the
// system settings panes, outside links opened in the browser, the preferences store file and
// quitting the program.
import { appDataDir, getVersion, invoke, isWindowShell, onCloseRequested, quitApp, Store } from '@/core/bridge';

export const PREFERENCES_STORE = 'preferences.json';

export const appService = {
  getVersion: () => getVersion(),
  getAppDataDir: () => appDataDir(),
  openSystemSettings: (preferencePane: string) => invoke('open_system_settings', { preferencePane }),
  openExternalUrl: (url: string) => invoke<void>('open_external_url', { url }),
  openPreferencesStore: () => Store.load(PREFERENCES_STORE),
  isWindowShell: () => isWindowShell(),
  quit: () => quitApp(),
  // Whether the desktop shows a tray for the program's icon (a StatusNotifier host or an X tray).
  trayHostPresent: () => invoke<boolean>('tray_host_present'),
  // Lets a close that the page was asked about go ahead: the window hides, the program runs on.
  closeWindow: () => invoke<void>('plugin:window|destroy', { label: 'main' }),
  onCloseRequested,
};
