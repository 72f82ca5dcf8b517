// The microphone and system-audio choice of a recording. It stores nothing itself: every new
// selection goes to its owner, which keeps it as the recording preferences or the next recording's
// devices.
import { RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import Analytics from '@/lib/analytics';
import { cn } from '@/lib/utils';
import { recordingService, type AudioDevice } from '@/services/recordingService';
import { AudioBackendSelector } from './AudioBackendSelector';

export interface DeviceSelectionValue {
  micDevice: string | null;
  systemDevice: string | null;
}

export interface DeviceSelectionProps {
  selectedDevices: DeviceSelectionValue;
  onDeviceChange: (devices: DeviceSelectionValue) => void;
  disabled?: boolean;
}

// "Name (input)" / "Name (output)": how a device is named in a selection and in the preferences.
export function deviceKey(device: AudioDevice): string {
  return `${device.name} (${device.device_type.toLowerCase()})`;
}

const BLUETOOTH_HINTS = ['airpods', 'bluetooth', 'wireless', 'wh-', 'bt '];

// The kind of device for analytics, never its name.
export function deviceCategory(value: string): { device_category: string; is_bluetooth: string } {
  const lower = value.toLowerCase();
  const bluetooth = BLUETOOTH_HINTS.some((hint) => lower.includes(hint));
  const category =
    value === 'default' ? 'default' : lower.includes('airpods') ? 'airpods' : bluetooth ? 'bluetooth' : 'wired';
  return { device_category: category, is_bluetooth: bluetooth ? 'true' : 'false' };
}

interface SourceCardProps {
  label: string;
  line: string;
  placeholder: string;
  defaultLabel: string;
  emptyText: string;
  devices: AudioDevice[];
  value: string | null;
  disabled: boolean;
  onChoose: (value: string) => void;
  children?: React.ReactNode;
}

function SourceCard({ label, line, placeholder, defaultLabel, emptyText, devices, value, disabled, onChoose, children }: SourceCardProps) {
  return (
    <div className="flex flex-col gap-2 rounded-lg border p-4">
      <div>
        <p className="font-medium">{label}</p>
        <p className="text-xs text-muted-foreground">{line}</p>
      </div>
      <select
        aria-label={placeholder}
        value={value ?? 'default'}
        disabled={disabled}
        onChange={(e) => onChoose(e.target.value)}
        className="rounded-md border bg-background px-2 py-1.5"
      >
        <option value="default">{defaultLabel}</option>
        {devices.map((d) => (
          <option key={deviceKey(d)} value={deviceKey(d)}>
            {d.name}
          </option>
        ))}
      </select>
      {devices.length === 0 && <p className="text-xs text-muted-foreground">{emptyText}</p>}
      {children}
    </div>
  );
}

export function DeviceSelection({ selectedDevices, onDeviceChange, disabled = false }: DeviceSelectionProps) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);

  const load = useCallback(async (isLive: () => boolean = () => true) => {
    try {
      const list = await recordingService.getAudioDevices();
      if (!isLive()) return;
      console.log('Fetched audio devices:', list);
      setDevices(Array.isArray(list) ? list : []);
    } catch (e) {
      console.error('Failed to fetch audio devices:', e);
      if (!isLive()) return;
      setDevices([]);
      setError('Failed to load audio devices. Please check your system audio settings.');
    } finally {
      if (isLive()) {
        setLoading(false);
        setRefreshing(false);
      }
    }
  }, []);

  useEffect(() => {
    let live = true;
    void load(() => live);
    return () => {
      live = false;
    };
  }, [load]);

  const inputs = devices.filter((d) => d.device_type === 'Input');
  const outputs = devices.filter((d) => d.device_type === 'Output');

  // A stored device that is no longer there goes back to the default (only once a list has come).
  const { micDevice, systemDevice } = selectedDevices;
  useEffect(() => {
    if (loading || disabled) return;
    let next = { micDevice, systemDevice };
    let reset = false;
    if (micDevice && inputs.length > 0 && !inputs.some((d) => deviceKey(d) === micDevice)) {
      console.log(`[DeviceSelection] Selected mic '${micDevice}' not available — resetting to default`);
      next = { ...next, micDevice: null };
      reset = true;
    }
    if (systemDevice && outputs.length > 0 && !outputs.some((d) => deviceKey(d) === systemDevice)) {
      console.log(`[DeviceSelection] Selected system audio '${systemDevice}' not available — resetting to default`);
      next = { ...next, systemDevice: null };
      reset = true;
    }
    if (reset) onDeviceChange(next);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs on the list, the flags and the selection
  }, [devices, loading, disabled, micDevice, systemDevice]);

  const chooseMic = (value: string) => {
    const chosen = value === 'default' ? null : value;
    onDeviceChange({ micDevice: chosen, systemDevice });
    Analytics.track('microphone_selected', {
      ...deviceCategory(value),
      has_system_audio: systemDevice ? 'true' : 'false',
    }).catch((e: unknown) => console.error('Failed to track microphone selection:', e));
  };
  const chooseSystem = (value: string) => {
    const chosen = value === 'default' ? null : value;
    onDeviceChange({ micDevice, systemDevice: chosen });
    Analytics.track('system_audio_selected', {
      ...deviceCategory(value),
      has_microphone: micDevice ? 'true' : 'false',
    }).catch((e: unknown) => console.error('Failed to track system audio selection:', e));
  };

  return (
    <section className="flex flex-col gap-4 text-sm">
      <div className="flex items-end justify-between">
        <div>
          <p className="qv-label text-xs uppercase tracking-wide text-muted-foreground">Input routing</p>
          <h3 className="text-base font-semibold">Audio sources</h3>
        </div>
        <button
          type="button"
          aria-label="Refresh audio devices"
          disabled={refreshing || disabled}
          onClick={() => {
            setRefreshing(true);
            setError(null);
            void load();
          }}
          className="rounded-md border p-1.5 disabled:opacity-50"
        >
          <RefreshCw className={cn('size-4', refreshing && 'animate-spin')} aria-hidden="true" />
        </button>
      </div>
      {error && (
        <p role="alert" className="rounded-md border border-destructive p-2 text-destructive">
          {error}
        </p>
      )}
      <SourceCard
        label="Microphone"
        line="Your voice and room sound"
        placeholder="Select Microphone"
        defaultLabel="Default Microphone"
        emptyText="No microphone devices found"
        devices={inputs}
        value={micDevice}
        disabled={disabled}
        onChoose={chooseMic}
      />
      <SourceCard
        label="System audio"
        line="Calls, media, and computer sound"
        placeholder="Select System Audio"
        defaultLabel="Default System Audio"
        emptyText="No system audio devices found"
        devices={outputs}
        value={systemDevice}
        disabled={disabled}
        onChoose={chooseSystem}
      >
        {!disabled && <AudioBackendSelector />}
      </SourceCard>
      <div className="flex flex-col gap-1 text-xs text-muted-foreground">
        <p>
          <strong>Microphone:</strong> Records your voice and ambient sound
        </p>
        <p>
          <strong>System audio:</strong> Records computer audio, calls, and media
        </p>
        {inputs.length > 0 && (
          <p>
            <strong>Tip:</strong> Speak after starting a recording and watch for transcript segments to confirm your mic
            works
          </p>
        )}
      </div>
    </section>
  );
}
