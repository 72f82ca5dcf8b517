import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The link finder keeps the console.warn it finds when it loads, so the spy is in place before the
// editor's modules are imported.
const warn = vi.hoisted(() => vi.spyOn(console, 'warn'));
const linkifyWarnings = () => warn.mock.calls.map((c) => String(c[0])).filter((m) => m.includes('linkify'));

describe('report editor mounts', () => {
  afterEach(cleanup);

  it('logs no link finder warnings across two editors and a remount', async () => {
    const { default: RichTextEditor } = await import('@/components/report/RichTextEditor');
    const markdown = (n: number) => ({ kind: 'markdown' as const, markdown: `# Report ${n}\n\nSee https://example.test/ at [00:05](#recording-time=5).` });
    const mount = async (...ns: number[]) => {
      render(
        <>
          {ns.map((n) => (
            <RichTextEditor key={n} source={markdown(n)} onChange={() => undefined} onReady={() => undefined} />
          ))}
        </>,
      );
      for (const n of ns) await screen.findByText(`Report ${n}`);
      await waitFor(() => expect(document.querySelectorAll('[contenteditable="true"]')).toHaveLength(ns.length));
      // The editor finishes its mount in a timer after it is shown.
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect([...document.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(
        ns.flatMap(() => ['https://example.test/', '#recording-time=5']),
      );
    };
    await mount(1);
    cleanup();
    await mount(2, 3);
    expect(linkifyWarnings()).toEqual([]);
  });
});
