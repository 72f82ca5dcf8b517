// The operating system this build of the program is for, fixed when the web UI is built (the UI
// ships inside the program). A text that names the machine, its settings or its tools is chosen
// with `macOrLinux` where it is shown, so its macOS and Linux wordings stand side by side.
declare const __QV_MACOS_BUILD__: boolean;

export const MACOS_BUILD: boolean = __QV_MACOS_BUILD__;

export function macOrLinux<T>(mac: T, linux: T): T {
  return MACOS_BUILD ? mac : linux;
}
