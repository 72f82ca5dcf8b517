import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryRouter } from 'react-router-dom';
import { RootLayout } from '@/components/layout/RootLayout';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { flush, installFakeCore, type FakeCore } from '@/test/fakeCore';
import { fakeWindowWidth } from '@/test/renderShell';

function Onboarding() {
  return <p>onboarding flow</p>;
}

async function mount(core: FakeCore) {
  fakeWindowWidth(1200);
  render(
    <MemoryRouter>
      <RootLayout onboardingFlow={Onboarding}>
        <p>the page</p>
      </RootLayout>
    </MemoryRouter>,
  );
  expect(screen.getByText('the page')).toBeTruthy();
  await act(() => flush(40));
  return core;
}

describe('root layout', () => {
  afterEach(() => cleanup());

  it.each([
    [{ completed: true }, 'the page'],
    [{ completed: false }, 'onboarding flow'],
    [null, 'onboarding flow'],
    ['reject', 'onboarding flow'],
  ])('with onboarding status %o shows %s after the main window first', async (status, shown) => {
    const core = installFakeCore();
    core.on('get_onboarding_status', () => (status === 'reject' ? Promise.reject('Failed to access store: x') : status));
    await mount(core);
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('cancels the context menu and holds full loads while summary edits are unsaved', async () => {
    const core = installFakeCore();
    core.on('get_onboarding_status', () => ({ completed: true }));
    await mount(core);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);

    const unload = () => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(unload()).toBe(false);
    const off = unsavedChangesGuard.registerUnsavedState(() => ({ dirty: true, saving: false }));
    expect(unload()).toBe(true);
    off();
  });

  it('shows each notice of the core once: those kept before the page loaded and those that come later', async () => {
    const core = installFakeCore();
    core.on('get_onboarding_status', () => ({ completed: true }));
    const kept = { title: 'Settings were reset', message: 'A copy of the damaged file was kept at /d/x.json.damaged-1.' };
    core.on('get_user_notices', () => [kept]);
    await mount(core);
    expect(await screen.findByText(kept.title)).toBeTruthy();
    expect(screen.getByText(kept.message)).toBeTruthy();

    const later = { title: 'Recent changes could not be restored', message: 'A copy was kept in /d/q.' };
    await act(async () => {
      core.emit('user-notice', kept);
      core.emit('user-notice', later);
      await flush(10);
    });
    expect(await screen.findByText(later.message)).toBeTruthy();
    expect(screen.getAllByText(kept.title)).toHaveLength(1);
  });
});

describe('toasts', () => {
  afterEach(() => cleanup());

  it('are no Tab stops themselves; their buttons are', async () => {
    const { Toaster, toast } = await import('sonner');
    const { ToastTabStops } = await import('@/components/layout/RootLayout');
    render(
      <>
        <Toaster closeButton />
        <ToastTabStops />
      </>,
    );
    await act(async () => {
      toast.error('Download failed', { action: { label: 'Try again', onClick: () => undefined } });
      await flush(20);
    });
    const item = await screen.findByText('Download failed').then((t) => t.closest('li')!);
    expect(item.tabIndex).toBe(-1);
    const buttons = [...item.querySelectorAll('button')];
    expect(buttons.length).toBeGreaterThan(0);
    expect(buttons.every((b) => b.tabIndex === 0)).toBe(true);
  });
});
