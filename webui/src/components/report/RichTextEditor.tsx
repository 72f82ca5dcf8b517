// The block editor of meeting reports. Loaded on first use only (see LazyRichTextEditor), so no
// other page carries its code.
import '@blocknote/core/fonts/inter.css';
import '@blocknote/core/style.css';
import '@blocknote/react/style.css';
import { BlockNoteEditor, type Block, type PartialBlock } from '@blocknote/core';
import { BlockNoteViewRaw, useCreateBlockNote } from '@blocknote/react';
import { useEffect, useRef, useState } from 'react';
import { useResolvedTheme } from '@/components/appearance';
import { addTimestampLinks, escapeRawHtml, keepSafeLinks, withoutEvidenceMarker, type ReportBlock } from '@/lib/report';

export type RichTextSource = { kind: 'blocks'; blocks: ReportBlock[] } | { kind: 'markdown'; markdown: string };

// What the report editor needs of the block editor once it is ready.
export interface RichTextApi {
  document(): ReportBlock[];
  toMarkdown(blocks: ReportBlock[]): string;
}

export interface RichTextEditorProps {
  source: RichTextSource;
  onChange: (document: ReportBlock[]) => void;
  onReady: (api: RichTextApi) => void;
  editable?: boolean;
}

// A click on a link inside the editor. The editor's link extension would open it with window.open
// itself (a second page, whatever the link is); the report area decides what a link does instead (a
// recording-time link seeks, a web link opens once outside the app), so the editor leaves it alone.
export function isLinkClick(event: MouseEvent): boolean {
  return event.target instanceof Element && event.target.closest('a[href]') !== null;
}

const EDITOR_OPTIONS = { editorProps: { handleClick: (_view: unknown, _pos: number, event: MouseEvent) => isLinkClick(event) } };

// The report's name for assistive technology; the editor itself has no visible label.
export const REPORT_EDITOR_LABEL = 'Meeting report';
const DOM_ATTRIBUTES = { editor: { 'aria-label': REPORT_EDITOR_LABEL, 'aria-multiline': 'true' } };

// Tab and Shift+Tab move the focus in and out of the report as everywhere else on the page: the
// block editor would take the first press to nest the current block under the one above (an edit
// the user did not mean, which then asks to be saved). Caught on the way down, before the editor's
// own key handling sees it, and left to the browser.
export function keepTabForFocus(event: KeyboardEvent): void {
  if (event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey) event.stopPropagation();
}

// The block editor hands its link extension a list of link schemes for the first editor made on a
// page only, and that extension registers them with the shared link finder each time the editor
// mounts. By then the finder has usually run (converting a Markdown report does, before the mount
// completes), so each registration logs a console warning and is never applied. The finder knows the
// web and mail schemes itself and the extension's link check allows the whole list without them, so a
// detached editor, which never mounts, takes that first creation here and the report editors
// register nothing.
BlockNoteEditor.create();

// The scroll offsets of the boxes around `el`, to be put back with restoreScroll.
function scrollOffsets(el: Element | null | undefined): [Element, number][] {
  const out: [Element, number][] = [];
  for (let e = el?.parentElement; e; e = e.parentElement) out.push([e, e.scrollTop]);
  return out;
}
function restoreScroll(offsets: [Element, number][]): void {
  for (const [e, top] of offsets) if (e.scrollTop !== top) e.scrollTop = top;
}

function prepared(blocks: ReportBlock[]): PartialBlock[] {
  return addTimestampLinks(keepSafeLinks(blocks)) as unknown as PartialBlock[];
}

export default function RichTextEditor({ source, onChange, onReady, editable = true }: RichTextEditorProps) {
  const theme = useResolvedTheme();
  const initial = source.kind === 'blocks' && source.blocks.length > 0 ? prepared(source.blocks) : undefined;
  const editor = useCreateBlockNote({ initialContent: initial, _tiptapOptions: EDITOR_OPTIONS, domAttributes: DOM_ATTRIBUTES });
  // Until a Markdown report is converted, the editor is read-only and its changes are not edits.
  const ready = useRef(source.kind === 'blocks');
  const [isReady, setReady] = useState(ready.current);
  const handlers = useRef({ onChange, onReady });
  handlers.current = { onChange, onReady };
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = frame.current;
    el?.addEventListener('keydown', keepTabForFocus, true);
    return () => el?.removeEventListener('keydown', keepTabForFocus, true);
  }, []);

  useEffect(() => {
    const api: RichTextApi = {
      document: () => editor.document as unknown as ReportBlock[],
      toMarkdown: (blocks) => editor.blocksToMarkdownLossy(blocks as unknown as PartialBlock[]),
    };
    if (source.kind === 'markdown') {
      try {
        const blocks = editor.tryParseMarkdownToBlocks(escapeRawHtml(withoutEvidenceMarker(source.markdown))) as unknown as ReportBlock[];
        // The editor keeps what its view showed at the top in place as the document is replaced,
        // which in WebKit scrolls the report to its end: the report opens where it was, at its top.
        const offsets = scrollOffsets(editor.domElement);
        editor.replaceBlocks(editor.document, prepared(blocks));
        restoreScroll(offsets);
        ready.current = true;
        setReady(true);
      } catch (error) {
        console.error('[RichTextEditor] Markdown import failed', error);
        return;
      }
    }
    handlers.current.onReady(api);
    // Transactions that change no block (selection, editability) are not edits.
    const off = editor.onChange((_, context) => {
      if (!ready.current || context.getChanges().length === 0) return;
      handlers.current.onChange(editor.document as unknown as ReportBlock[]);
    });
    return () => {
      off?.();
    };
    // One editor per report: the page recreates this component for a new one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);

  return (
    <div ref={frame} className="qv-rich-text">
      <BlockNoteViewRaw
      editor={editor}
      theme={theme}
      editable={editable && isReady}
      formattingToolbar={false}
      linkToolbar={false}
      slashMenu={false}
      sideMenu={false}
      filePanel={false}
      tableHandles={false}
      emojiPicker={false}
      comments={false}
      />
    </div>
  );
}

// The block editor's own Markdown import of `markdown`, in a detached editor (for measurements of the
// import alone).
export function importMarkdown(markdown: string): ReportBlock[] {
  const editor = BlockNoteEditor.create();
  return editor.tryParseMarkdownToBlocks(escapeRawHtml(withoutEvidenceMarker(markdown))) as unknown as ReportBlock[];
}

export type { Block };
