import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Analytics from '@/lib/analytics';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { DeviceSelection, type DeviceSelectionValue } from './DeviceSelection';

const BACKENDS = [
  { id: 'screencapturekit', name: 'ScreenCaptureKit', description: 'Not available here' },
  { id: 'coreaudio', name: 'Core Audio', description: 'Captures the computer audio' },
  { id: 'pipewire', name: 'PipeWire', description: 'A third method' },
];

let core: FakeCore;
beforeEach(async () => {
  Analytics.reset();
  core = installFakeCore()
    .on('get_audio_devices', () => [
      { name: 'AirPods Pro', device_type: 'Input' },
      { name: 'USB Mic', device_type: 'Input' },
      { name: 'Headphones', device_type: 'Output' },
    ])
    .on('get_audio_backend_info', () => BACKENDS)
    .on('get_current_audio_backend', () => 'coreaudio')
    .on('set_audio_backend', () => null)
    .on('init_analytics', () => null)
    .on('track_event', () => null);
  await Analytics.init();
});
afterEach(() => {
  cleanup();
  Analytics.reset();
});

async function mount(selection: DeviceSelectionValue, disabled = false) {
  const onChange = vi.fn();
  const view = render(<DeviceSelection selectedDevices={selection} onDeviceChange={onChange} disabled={disabled} />);
  await act(() => flush(30));
  return { onChange, view };
}
const tracked = () => core.callsOf('track_event');

describe('device selection', () => {
  it.each([
    ['AirPods Pro (input)', { device_category: 'airpods', is_bluetooth: 'true', has_system_audio: 'true' }],
    ['USB Mic (input)', { device_category: 'wired', is_bluetooth: 'false', has_system_audio: 'true' }],
    ['default', { device_category: 'default', is_bluetooth: 'false', has_system_audio: 'true' }],
  ])('choosing %s reports the new selection and only the kind of device', async (value, properties) => {
    const { onChange } = await mount({ micDevice: null, systemDevice: 'Headphones (output)' });
    fireEvent.change(screen.getByRole('combobox', { name: 'Select Microphone' }), { target: { value } });
    await act(() => flush(10));
    expect(onChange).toHaveBeenCalledWith({
      micDevice: value === 'default' ? null : value,
      systemDevice: 'Headphones (output)',
    });
    expect(tracked()).toEqual([{ eventName: 'microphone_selected', properties }]);
  });

  it('lists the devices by direction under their defaults', async () => {
    await mount({ micDevice: null, systemDevice: null });
    const names = (label: string) =>
      [...(screen.getByRole('combobox', { name: label }) as HTMLSelectElement).options].map((o) => o.textContent);
    expect(names('Select Microphone')).toEqual(['Default Microphone', 'AirPods Pro', 'USB Mic']);
    expect(names('Select System Audio')).toEqual(['Default System Audio', 'Headphones']);
  });

  it('resets an unplugged choice once the list has come, but not while disabled or with no list', async () => {
    const stale = { micDevice: 'Gone Mic (input)', systemDevice: 'Headphones (output)' };
    const { onChange } = await mount(stale);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith({ micDevice: null, systemDevice: 'Headphones (output)' });
    cleanup();

    const disabled = await mount(stale, true);
    expect(disabled.onChange).not.toHaveBeenCalled();
    expect(screen.queryByText('System Audio Backend')).toBeNull();
    cleanup();

    core.on('get_audio_devices', () => []);
    const empty = await mount(stale);
    expect(empty.onChange).not.toHaveBeenCalled();
    expect(screen.getByText('No microphone devices found')).toBeTruthy();
  });

  it('a failing device list alerts and offers only the defaults until refreshed', async () => {
    let fail = true;
    const devices = [{ name: 'USB Mic', device_type: 'Input' }];
    core.on('get_audio_devices', () => {
      if (fail) throw 'no audio server';
      return devices;
    });
    await mount({ micDevice: null, systemDevice: null });
    expect(screen.getByRole('alert').textContent).toBe(
      'Failed to load audio devices. Please check your system audio settings.',
    );
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh audio devices' }));
    await act(() => flush(20));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('option', { name: 'USB Mic' })).toBeTruthy();
  });
});

describe('capture backend', () => {
  const radio = (name: string) => screen.getByRole('radio', { name: new RegExp(`^${name}`) }) as HTMLInputElement;

  it('marks the active backend, never offers ScreenCaptureKit, and switches on success', async () => {
    await mount({ micDevice: null, systemDevice: null });
    expect(radio('Core Audio').checked).toBe(true);
    expect(radio('Core Audio').closest('label')?.textContent).toContain('Active');
    expect(radio('ScreenCaptureKit').disabled).toBe(true);
    expect(radio('ScreenCaptureKit').closest('label')?.textContent).toContain('Disabled');
    fireEvent.click(radio('PipeWire'));
    await act(() => flush(10));
    expect(core.callsOf('set_audio_backend')).toEqual([{ backend: 'pipewire' }]);
    expect(radio('PipeWire').closest('label')?.textContent).toContain('Active');
  });

  it('a refused change keeps Active where it was and says so', async () => {
    core.on('set_audio_backend', () => {
      throw 'Audio Capture permission is needed';
    });
    await mount({ micDevice: null, systemDevice: null });
    fireEvent.click(radio('PipeWire'));
    await act(() => flush(10));
    expect(screen.getByText('Failed to change backend. Please try again.')).toBeTruthy();
    expect(radio('Core Audio').closest('label')?.textContent).toContain('Active');
    expect(radio('PipeWire').closest('label')?.textContent).not.toContain('Active');
    expect(radio('Core Audio').checked).toBe(true);
  });

  it('shows nothing with a single backend', async () => {
    core.on('get_audio_backend_info', () => BACKENDS.slice(1, 2));
    await mount({ micDevice: null, systemDevice: null });
    expect(screen.queryByText('System Audio Backend')).toBeNull();
  });
});
