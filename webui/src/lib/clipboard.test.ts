import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyWhenReady } from './clipboard';

class FakeItem {
  constructor(readonly items: Record<string, Promise<Blob>>) {}
}

function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function useClipboard(clipboard: object, item: unknown = FakeItem) {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
  vi.stubGlobal('ClipboardItem', item);
}

afterEach(() => vi.unstubAllGlobals());

describe('copyWhenReady', () => {
  it('starts the clipboard write before the text is ready, and writes the text once it is', async () => {
    let written: Promise<Blob> | null = null;
    const write = vi.fn(async (items: FakeItem[]) => {
      written = items[0]!.items['text/plain']!;
      await written;
    });
    useClipboard({ write, writeText: vi.fn() });
    const text = later<string | null>();
    const copied = copyWhenReady(text.promise);
    expect(write).toHaveBeenCalledTimes(1); // within the caller's turn, before any wait
    text.resolve('# Transcript');
    expect(await copied).toBe(true);
    expect(await (await written!).text()).toBe('# Transcript');
  });

  it.each([
    ['an item promise', { write: async (items: FakeItem[]) => void (await items[0]!.items['text/plain']) }, FakeItem],
    ['plain text', { writeText: vi.fn() }, undefined],
  ])('writes nothing and answers false when there is nothing to copy (%s)', async (_, clipboard, item) => {
    useClipboard(clipboard, item);
    expect(await copyWhenReady(Promise.resolve(null))).toBe(false);
    if ('writeText' in clipboard) expect(clipboard.writeText).not.toHaveBeenCalled();
  });

  it('writes plain text where the page offers no clipboard items', async () => {
    const writeText = vi.fn(async () => {});
    useClipboard({ writeText }, undefined);
    expect(await copyWhenReady(Promise.resolve('line'))).toBe(true);
    expect(writeText).toHaveBeenCalledWith('line');
  });

  it('passes on a refused write', async () => {
    const refused = new DOMException('not allowed', 'NotAllowedError');
    useClipboard({ write: async () => Promise.reject(refused) });
    await expect(copyWhenReady(Promise.resolve('line'))).rejects.toBe(refused);
  });
});
