import { useEffect, useState } from 'react';

export type Platform = 'macos' | 'windows' | 'linux' | 'unknown';

export function platformOf(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('win')) return 'windows';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

// The operating system the page runs on, from the browser's user agent (unknown until mounted, so
// the pre-rendered page and the first client render agree).
export function usePlatform(): Platform {
  const [platform, setPlatform] = useState<Platform>('unknown');
  useEffect(() => setPlatform(platformOf(navigator.userAgent)), []);
  return platform;
}
