// The device selection panel inside the Recordings tab: it shows `devices`, reports a choice
// through `onDeviceChange` and is greyed while `disabled` (saving or recording).
import { DeviceSelection } from '@/components/settings/DeviceSelection';
import type { SelectedDevices } from '@/contexts/ConfigContext';

export interface DeviceSlotProps {
  devices: SelectedDevices;
  onDeviceChange: (devices: SelectedDevices) => void;
  disabled: boolean;
}

export function DeviceSelectionSlot({ devices, onDeviceChange, disabled }: DeviceSlotProps) {
  return <DeviceSelection selectedDevices={devices} onDeviceChange={onDeviceChange} disabled={disabled} />;
}
