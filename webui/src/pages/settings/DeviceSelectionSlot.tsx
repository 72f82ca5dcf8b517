// Place of the device selection panel inside the Recordings tab: it shows `devices`, reports a
// choice through `onDeviceChange` and is greyed while `disabled` (saving or recording).
import type { SelectedDevices } from '@/contexts/ConfigContext';

export interface DeviceSlotProps {
  devices: SelectedDevices;
  onDeviceChange: (devices: SelectedDevices) => void;
  disabled: boolean;
}

export function DeviceSelectionSlot({ disabled }: DeviceSlotProps) {
  return <div data-slot="device-selection" data-disabled={disabled} />;
}
