// The texts on screen that name the system, its sound service or its voices, as this build shows
// them: the macOS words on macOS, and on Linux words that are true there (PulseAudio, espeak-ng).
import 'fake-indexeddb/auto';
import { act, cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AnalyticsTransparencyDialog } from '@/components/analytics/AnalyticsTransparencyDialog';
import { GeneralSettings } from '@/components/settings/GeneralSettings';
import { MACOS_BUILD, macOrLinux } from '@/lib/platform';
import { VOICES } from '@/lib/translation';
import { flush } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/renderShell';
import { installSettingsCore } from '@/test/settingsCore';

vi.mock('sonner', () => ({
  toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn(), dismiss: vi.fn() }),
  Toaster: () => null,
}));

afterEach(() => cleanup());

const MAC_WORDS = /macOS|\bMac\b|Multi-Output|Core ?Audio|System Settings/;
const textOf = (el: Element) => (el.textContent ?? '').replace(/\s+/g, ' ');

describe('platform texts', () => {
  it('the spoken-output settings name the devices and voices of this system', async () => {
    const core = installSettingsCore();
    core.translation = { ...core.translation, enabled: true, target_lang: 'fr', spoken_enabled: true };
    renderWithProviders(<GeneralSettings />);
    await act(() => flush(60));
    const spoken = screen.getByRole('region', { name: 'Spoken translation' });
    const matching = screen.getByRole('region', { name: 'Match speaker vocal range' });
    const voices = within(within(spoken).getByRole('combobox', { name: 'Voice' })).getAllByRole('option');
    const cases: [string, string, string, string][] = [
      [
        'output device hint',
        textOf(spoken),
        'macOS Multi-Output/aggregate devices are not listed (audio engine limitation). To hear yourself, pick your speakers; for meetings, pick BlackHole 2ch.',
        'Combined PulseAudio outputs (module-combine-sink) are not listed. To hear yourself, pick your speakers; for meetings, pick BlackHole 2ch.',
      ],
      [
        'voice matching note',
        textOf(matching),
        'Thomas uses the French voice installed with macOS; Siwis remains available.',
        'Thomas uses espeak-ng’s French male voice; Siwis remains available.',
      ],
      ['French system voice', voices.map(textOf).join('|'), 'Thomas (male, FR · macOS)', 'Thomas (male, FR · espeak-ng)'],
      [
        'German system voice',
        VOICES.map((v) => v.label).join('|'),
        'Anna (DE · macOS)',
        'Anna (DE · espeak-ng)',
      ],
    ];
    for (const [name, shown, mac, linux] of cases) expect(shown, name).toContain(macOrLinux(mac, linux));
    if (!MACOS_BUILD) {
      expect(textOf(spoken)).not.toMatch(MAC_WORDS);
      expect(textOf(matching)).not.toMatch(MAC_WORDS);
      expect(VOICES.map((v) => v.label).join('|')).not.toMatch(MAC_WORDS);
    }
  });

  it('the analytics dialog gives this system as its example', () => {
    render(<AnalyticsTransparencyDialog open onKeep={() => {}} onConfirmDisable={() => {}} />);
    const dialog = screen.getByRole('dialog');
    expect(textOf(dialog)).toContain(
      macOrLinux('• Operating system (e.g., "macOS", "Windows")', '• Operating system (e.g., "Linux")'),
    );
    if (!MACOS_BUILD) expect(textOf(dialog)).not.toMatch(MAC_WORDS);
  });
});
