// Copies text that is still being prepared (read from the core, say). A browser lets a page write
// to the clipboard only while it handles the user's click; WebKit counts a click as the user's only
// until the page first waits for something, so the write is started at once and handed the text
// to come (a clipboard item with a promise), where the page offers that.

// Resolves true once `text` is on the clipboard, false when `text` resolved to null (nothing to
// copy, nothing written); rejects when the write was refused. Call it before the first await.
export async function copyWhenReady(text: Promise<string | null>): Promise<boolean> {
  const clipboard = navigator.clipboard;
  if (typeof clipboard?.write === 'function' && typeof ClipboardItem !== 'undefined') {
    const blob = text.then((t) => {
      if (t === null) throw new Error('nothing to copy');
      return new Blob([t], { type: 'text/plain' });
    });
    try {
      await clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
      return true;
    } catch (error) {
      if ((await text) === null) return false;
      throw error;
    }
  }
  const t = await text;
  if (t === null) return false;
  await clipboard.writeText(t);
  return true;
}
