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

describe('report editor keys', () => {
  afterEach(cleanup);

  it('leaves Tab and Shift+Tab to the focus: no block is nested or lifted and nothing is an edit', async () => {
    const { default: RichTextEditor, REPORT_EDITOR_LABEL } = await import('@/components/report/RichTextEditor');
    const onChange = vi.fn();
    render(
      <RichTextEditor
        source={{ kind: 'markdown', markdown: '- First point\n- Second point\n  - Detail' }}
        onChange={onChange}
        onReady={() => undefined}
      />,
    );
    const box = await screen.findByRole('textbox', { name: REPORT_EDITOR_LABEL });
    await waitFor(() => expect(box.getAttribute('contenteditable')).toBe('true'));
    const before = box.innerHTML;
    // The caret in "Second point" (Tab would nest it under the first) and then in "Detail" (Shift+Tab
    // would lift it).
    for (const [text, shift] of [
      ['Second point', false],
      ['Detail', true],
    ] as const) {
      const node = [...box.querySelectorAll('p')].find((p) => p.textContent === text)!.firstChild!;
      box.focus();
      document.getSelection()!.collapse(node, 2);
      document.dispatchEvent(new Event('selectionchange'));
      await new Promise((resolve) => setTimeout(resolve, 20));
      const event = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: shift, bubbles: true, cancelable: true });
      box.dispatchEvent(event);
      // Not taken by the editor: the browser's own Tab moves the focus on.
      expect(event.defaultPrevented).toBe(false);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(box.innerHTML).toBe(before);
    expect(onChange).not.toHaveBeenCalled();
  });
});
