// Runs the start-up update check 2 s after mount and the forced check the tray asks for. Neither
// shows anything: the answer is always that updates are managed manually.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { updateService, type UpdateCheckResult } from '@/services/updateService';

export const CHECK_UPDATES_FROM_TRAY = 'check-updates-from-tray';
export const STARTUP_CHECK_DELAY_MS = 2000;

interface UpdateCheckValue {
  result: UpdateCheckResult | null;
}

const UpdateCheckContext = createContext<UpdateCheckValue | null>(null);

function useUpdateCheck(): UpdateCheckResult | null {
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  useEffect(() => {
    let unmounted = false;
    const run = (force: boolean) =>
      updateService.checkForUpdates(force).then(
        (r) => !unmounted && setResult(r),
        (e: unknown) => console.error('Failed to check for updates:', e),
      );
    const timer = setTimeout(() => {
      if (!updateService.wasCheckedRecently()) void run(false);
    }, STARTUP_CHECK_DELAY_MS);
    const fromTray = () => void run(true);
    window.addEventListener(CHECK_UPDATES_FROM_TRAY, fromTray);
    return () => {
      unmounted = true;
      clearTimeout(timer);
      window.removeEventListener(CHECK_UPDATES_FROM_TRAY, fromTray);
    };
  }, []);
  return result;
}

export function UpdateCheckProvider({ children }: { children: ReactNode }) {
  const result = useUpdateCheck();
  return <UpdateCheckContext.Provider value={{ result }}>{children}</UpdateCheckContext.Provider>;
}

export function useUpdateCheckResult(): UpdateCheckValue {
  const value = useContext(UpdateCheckContext);
  if (!value) throw new Error('useUpdateCheckResult must be used within a UpdateCheckProvider');
  return value;
}
