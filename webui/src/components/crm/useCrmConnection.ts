// The CRM panel's connection: the connector's status and queue, the panel's error and status lines,
// the busy guard every action runs under, and pairing in the browser with its poll.
import { useCallback, useEffect, useRef, useState } from 'react';
import { appService } from '@/services/appService';
import { crmService, type CrmPairing, type CrmQueueEntry, type CrmStatus } from '@/services/crmService';
import {
  DEFAULT_TALVORIC_ADDRESS,
  DEVICE_NAME,
  EXPIRED,
  GENERIC_ERROR,
  PAIRING_POLL_MS,
  POLL_FAILED,
  UNAVAILABLE,
  originOf,
} from './crmTexts';

export function useCrmConnection() {
  const [status, setStatus] = useState<CrmStatus | null>(null);
  const [address, setAddress] = useState(DEFAULT_TALVORIC_ADDRESS);
  const [pairing, setPairing] = useState<CrmPairing | null>(null);
  const [queue, setQueue] = useState<CrmQueueEntry[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [statusText, setStatusText] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const [s, q] = await Promise.all([crmService.status(), crmService.listQueue()]);
    if (!mounted.current) return;
    setStatus(s);
    setQueue(Array.isArray(q) ? q : []);
  }, []);

  useEffect(() => {
    refresh().catch(() => {
      if (mounted.current) setError(UNAVAILABLE);
    });
  }, [refresh]);

  const guard = async (action: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setStatusText('');
    try {
      await action();
    } catch (e) {
      if (mounted.current) setError(typeof e === 'string' ? e : GENERIC_ERROR);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  // Pairing poll: every 5 s while a pairing is pending, never overlapping itself.
  useEffect(() => {
    if (!pairing) return;
    let polling = false;
    let live = true;
    const timer = setInterval(() => {
      if (polling) return;
      if (Date.parse(pairing.expiresAt) <= Date.now()) {
        setPairing(null);
        setError(EXPIRED);
        return;
      }
      polling = true;
      crmService
        .pollPairing(pairing.pairingId)
        .then(async (result) => {
          if (!live) return;
          if (result?.status === 'authorized') {
            setPairing(null);
            setStatusText('Connected. No meeting has been uploaded.');
            await refresh().catch(() => undefined);
          }
        })
        .catch(() => {
          if (!live) return;
          setPairing(null);
          setError(POLL_FAILED);
        })
        .finally(() => {
          polling = false;
        });
    }, PAIRING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pairing, refresh]);

  const connect = () =>
    guard(async () => {
      const started = await crmService.startPairing(address, DEVICE_NAME);
      const typed = originOf(address);
      if (!started || typed === null || originOf(started.verificationUrl) !== typed) throw new Error('origin mismatch');
      setPairing(started);
      await appService.openExternalUrl(started.verificationUrl);
    });

  const openPage = (url: string) =>
    guard(async () => {
      await appService.openExternalUrl(url);
    });

  const changeAddress = (next: string) => {
    setAddress(next);
    setPairing(null);
  };

  return {
    status,
    queue,
    address,
    changeAddress,
    pairing,
    busy,
    error,
    setError,
    statusText,
    setStatusText,
    refresh,
    guard,
    connect,
    openPage,
  };
}

export type CrmConnectionState = ReturnType<typeof useCrmConnection>;
