import { useCallback, useEffect, useRef, useState } from 'react';
import { recordingService } from '@/services/recordingService';

export interface AudioPermissionState {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  // True once a check has answered (either way).
  checked: boolean;
  error: string | null;
  checkPermissions: () => Promise<void>;
}

// Whether the core sees any input (microphone) and any output (system audio) device.
export function useAudioPermissionCheck(): AudioPermissionState {
  const [hasMicrophone, setHasMicrophone] = useState(false);
  const [hasSystemAudio, setHasSystemAudio] = useState(false);
  const [isChecking, setIsChecking] = useState(true);
  const [checked, setChecked] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const latest = useRef(0);

  const checkPermissions = useCallback(async () => {
    const run = ++latest.current;
    setIsChecking(true);
    try {
      const devices = await recordingService.getAudioDevices();
      if (!live.current || run !== latest.current) return;
      const list = Array.isArray(devices) ? devices : [];
      setHasMicrophone(list.some((d) => d?.device_type === 'Input'));
      setHasSystemAudio(list.some((d) => d?.device_type === 'Output'));
      setError(null);
    } catch (e) {
      if (!live.current || run !== latest.current) return;
      setHasMicrophone(false);
      setHasSystemAudio(false);
      setError(e instanceof Error && e.message ? e.message : 'Failed to check permissions');
    } finally {
      if (live.current && run === latest.current) {
        setIsChecking(false);
        setChecked(true);
      }
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void checkPermissions();
    return () => {
      live.current = false;
    };
  }, [checkPermissions]);

  return { hasMicrophone, hasSystemAudio, isChecking, checked, error, checkPermissions };
}
