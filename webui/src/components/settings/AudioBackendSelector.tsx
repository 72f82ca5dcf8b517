// The capture method of the system audio. Only the core keeps the choice, and only until it next
// applies the stored recording preferences; nothing here writes them.
import { Info } from 'lucide-react';
import { useEffect, useState } from 'react';
import { audioSettingsService, type AudioBackend } from '@/services/audioSettingsService';
import { cn } from '@/lib/utils';

// Listed by the core for completeness; it cannot capture here and is never offered.
const UNCHOOSABLE = 'screencapturekit';

export interface AudioBackendSelectorProps {
  currentBackend?: string;
  onBackendChange?: (backend: string) => void;
  disabled?: boolean;
}

export function AudioBackendSelector({ currentBackend, onBackendChange, disabled = false }: AudioBackendSelectorProps) {
  const [backends, setBackends] = useState<AudioBackend[]>([]);
  const [active, setActive] = useState(currentBackend ?? 'coreaudio');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [showInfo, setShowInfo] = useState(false);

  useEffect(() => {
    let live = true;
    setError(null);
    setLoading(true);
    (async () => {
      try {
        const list = await audioSettingsService.getBackendInfo();
        const current = currentBackend ?? (await audioSettingsService.getCurrentBackend());
        if (!live) return;
        setBackends(Array.isArray(list) ? list : []);
        setActive(current);
      } catch (e) {
        console.error('Failed to load audio backends:', e);
        if (live) setError('Failed to load backend options');
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [currentBackend]);

  const choose = async (id: string) => {
    if (id === UNCHOOSABLE || disabled) return;
    setError(null);
    try {
      await audioSettingsService.setBackend(id);
      setActive(id);
      onBackendChange?.(id);
      console.log('Audio backend changed to: ' + id);
    } catch (e) {
      console.error('Failed to set audio backend:', e);
      setError('Failed to change backend. Please try again.');
    }
  };

  if (loading) return <div className="h-16 animate-pulse rounded-md bg-muted" aria-hidden="true" />;
  if (backends.length <= 1 && !error) return null;

  return (
    <div className="flex flex-col gap-2 text-sm">
      <div className="relative flex items-center gap-2">
        <span className="font-medium">System Audio Backend</span>
        <button
          type="button"
          aria-label="About audio capture methods"
          onMouseEnter={() => setShowInfo(true)}
          onMouseLeave={() => setShowInfo(false)}
          className="text-muted-foreground"
        >
          <Info className="size-4" aria-hidden="true" />
        </button>
        {showInfo && (
          <div role="tooltip" className="absolute left-0 top-6 z-10 w-72 rounded-md border bg-popover p-3 text-xs shadow">
            <p className="font-semibold">Audio Capture Methods:</p>
            {backends.map((b) => (
              <p key={b.id}>
                <strong>{b.name}:</strong> {b.description}
              </p>
            ))}
            <p className="mt-1">Try different backends to find which works best for your system.</p>
          </div>
        )}
      </div>
      {error && <p className="rounded-md border border-destructive p-2 text-destructive">{error}</p>}
      <div className="flex flex-col gap-2">
        {backends.map((b) => {
          const never = b.id === UNCHOOSABLE;
          return (
            <label
              key={b.id}
              className={cn('flex items-start gap-2 rounded-md border p-2', (never || disabled) && 'opacity-60')}
            >
              <input
                type="radio"
                name="audioBackend"
                value={b.id}
                checked={active === b.id}
                disabled={never || disabled}
                onChange={() => void choose(b.id)}
              />
              <span className="flex flex-col">
                <span className="flex items-center gap-2">
                  <span className="font-medium">{b.name}</span>
                  {active === b.id && <span className="rounded bg-primary px-1.5 text-xs text-primary-foreground">Active</span>}
                  {never && <span className="rounded bg-muted px-1.5 text-xs">Disabled</span>}
                </span>
                <span className="text-xs text-muted-foreground">{b.description}</span>
              </span>
            </label>
          );
        })}
      </div>
      <div className="text-xs text-muted-foreground">
        <p>• Backend selection only affects system audio capture</p>
        <p>• Microphone always uses the default method</p>
        <p>• Changes apply to new recording sessions</p>
      </div>
    </div>
  );
}
