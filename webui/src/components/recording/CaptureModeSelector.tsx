import { useEffect, useState } from 'react';
import {
  CAPTURE_MODE_CHANGED,
  getCaptureMode,
  getListenAudioSource,
  setCaptureMode,
  setListenAudioSource,
  type CaptureMode,
  type ListenAudioSource,
} from '@/lib/captureSettings';
import { cn } from '@/lib/utils';
import { onRadioGroupKeyDown, radioTabIndex } from '@/lib/radioGroup';

const MODES: { value: CaptureMode; label: string; tooltip: string }[] = [
  { value: 'meeting', label: 'Meeting', tooltip: 'You take part: mic + system audio, translated voice can be sent to the call.' },
  { value: 'listen', label: 'Listen', tooltip: 'Choose microphone, system audio, or both. No translated voice is sent to the call.' },
];

const SOURCES: { value: ListenAudioSource; label: string }[] = [
  { value: 'microphone', label: 'Microphone' },
  { value: 'system', label: 'System audio' },
  { value: 'both', label: 'Microphone + system' },
];

// Meeting or listen capture, and in listen mode the audio source; the next start reads both.
export function CaptureModeSelector({ disabled }: { disabled: boolean }) {
  const [mode, setMode] = useState<CaptureMode>('meeting');
  const [source, setSource] = useState<ListenAudioSource>('microphone');

  useEffect(() => {
    const read = () => {
      setMode(getCaptureMode());
      setSource(getListenAudioSource());
    };
    read();
    window.addEventListener(CAPTURE_MODE_CHANGED, read);
    return () => window.removeEventListener(CAPTURE_MODE_CHANGED, read);
  }, []);

  const choose = (next: CaptureMode) => {
    if (disabled) return;
    setCaptureMode(next);
    setMode(next);
  };

  return (
    <div className="flex items-center gap-3">
      <div role="radiogroup" aria-label="Capture mode" onKeyDown={onRadioGroupKeyDown} className="flex rounded-full border p-0.5">
        {MODES.map(({ value, label, tooltip }, i) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={mode === value}
            tabIndex={radioTabIndex(mode === value, i, false)}
            title={tooltip}
            disabled={disabled}
            onClick={() => choose(value)}
            className={cn(
              'rounded-full px-3 py-1 text-sm disabled:opacity-50',
              mode === value ? 'bg-primary text-primary-foreground' : 'text-muted-foreground',
            )}
          >
            {label}
          </button>
        ))}
      </div>
      {mode === 'listen' && (
        <select
            aria-label="Audio source"
            value={source}
            disabled={disabled}
            onChange={(e) => {
              const next = e.target.value as ListenAudioSource;
              setListenAudioSource(next);
              setSource(next);
            }}
            className="rounded-md border bg-background px-2 py-1 text-sm"
          >
            {SOURCES.map(({ value, label }) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
        </select>
      )}
    </div>
  );
}
