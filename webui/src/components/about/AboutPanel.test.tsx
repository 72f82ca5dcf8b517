import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { AboutPanel, MANUAL_UPDATES_NOTICE } from '@/components/about/AboutPanel';
import { updateService } from '@/services/updateService';
import { flush, installFakeCore } from '@/test/fakeCore';

vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { info: vi.fn(), error: vi.fn(), success: vi.fn(), warning: vi.fn() }) }));

describe('about panel', () => {
  afterEach(() => cleanup());

  it('shows the name, the version and the tagline, and answers the update button', async () => {
    installFakeCore();
    render(<AboutPanel />);
    expect(screen.getByText(/…/)).toBeTruthy();
    await act(() => flush());
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Quorvantelix v2.0.0');
    expect(screen.getByText('Real-time notes and summaries that never leave your machine.')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Update information' })));
    await act(() => flush());
    expect(toast.info).toHaveBeenCalledWith(MANUAL_UPDATES_NOTICE);
  });

  it('reports a check that is already running', async () => {
    const core = installFakeCore();
    const answers: ((v: string) => void)[] = [];
    core.on('plugin:app|version', () => new Promise((r) => answers.push(r)));
    const running = updateService.checkForUpdates(true);
    render(<AboutPanel />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Update information' })));
    expect(toast.error).toHaveBeenCalledWith('Failed to check for updates: Update check already in progress');
    for (const answer of answers) answer('2.0.0');
    await running;
  });
});
