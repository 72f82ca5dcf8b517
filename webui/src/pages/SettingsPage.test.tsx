import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useConfig, type ConfigContextValue } from '@/contexts/ConfigContext';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth, renderWithProviders } from '@/test/renderShell';
import { SettingsPage } from './SettingsPage';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

describe('settings page frame', () => {
  let core: FakeCore;
  let config!: ConfigContextValue;
  function Probe() {
    config = useConfig();
    return null;
  }
  beforeEach(() => {
    window.localStorage.clear();
    core = installFakeCore();
    core.on('check_first_launch', () => false);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  async function mount(path: string) {
    renderWithProviders(
      <>
        <Probe />
        <SettingsPage />
      </>,
      path,
    );
    await act(() => flush(60));
  }
  const heading = () => screen.getByRole('heading', { level: 2 }).textContent;

  it.each([
    ['/settings?tab=crm', 'Talvoric', 'Connect your CRM and review publication preferences. Sharing remains an explicit step.'],
    ['/settings?tab=transcriptionmodels', 'General', 'Set the small details that make Quorvantelix feel like your own workspace.'],
    ['/settings?tab=Transcriptionmodels', 'Transcription', 'Choose how speech is recognised, and the model used to transcribe it.'],
    ['/settings?tab=summarymodels', 'General', 'Set the small details that make Quorvantelix feel like your own workspace.'],
    ['/settings?tab=summaryModels', 'Summary', 'Choose the AI model and connection used to prepare your meeting notes.'],
    ['/settings', 'General', 'Set the small details that make Quorvantelix feel like your own workspace.'],
  ])('%s opens %s', async (path, label, intro) => {
    fakeWindowWidth(1200);
    await mount(path);
    expect(heading()).toBe(label);
    expect(screen.getByText(intro)).toBeTruthy();
    expect(screen.getByRole('tab', { name: label }).getAttribute('aria-selected')).toBe('true');
  });

  it('lists the seven tabs in order and turns the list vertical past 1024 pixels without a reload', async () => {
    const resize = fakeWindowWidth(900);
    await mount('/settings');
    const list = screen.getByRole('tablist', { name: 'Settings categories' });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual([
      'Models',
      'General',
      'Recordings',
      'Transcription',
      'Summary',
      'Beta',
      'Talvoric',
    ]);
    expect(list.getAttribute('aria-orientation')).toBe('horizontal');
    act(() => resize(1100));
    expect(list.getAttribute('aria-orientation')).toBe('vertical');
    act(() => resize(1023));
    expect(list.getAttribute('aria-orientation')).toBe('horizontal');
  });

  it('mounts only the shown tab body', async () => {
    fakeWindowWidth(1200);
    await mount('/settings?tab=beta');
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Talvoric' }), { button: 0 });
    await act(() => flush());
    expect(heading()).toBe('Talvoric');
    expect(screen.getAllByRole('tabpanel')).toHaveLength(1);
  });

  it('fills the transcript configuration from the saved record, defaulting its empty fields', async () => {
    fakeWindowWidth(1200);
    let open!: () => void;
    function Later() {
      const [shown, setShown] = useState(false);
      open = () => setShown(true);
      return shown ? <SettingsPage /> : null;
    }
    core.on('api_get_transcript_config', () => ({ provider: 'deepgram', model: 'nova-2-phonecall', apiKey: 'k' }));
    renderWithProviders(
      <>
        <Probe />
        <Later />
      </>,
      '/settings',
    );
    await act(() => flush(60));
    // The page opened after the shell's own load reads the record again.
    core.on('api_get_transcript_config', () => ({ provider: '', model: '', apiKey: '' }));
    act(() => open());
    await act(() => flush(30));
    expect(config.transcriptModelConfig).toEqual({ provider: 'localWhisper', model: 'large-v3', apiKey: null });
  });
});
