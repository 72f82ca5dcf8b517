// The editor of older reports made of titled sections of plain blocks: titles, blocks with a "/"
// command menu, splitting and joining with Enter and Backspace, block selection, undo and redo.
import { Pencil, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { Button } from '@/components/ui/button';
import { isSection, newSectionBlockId, normalizeSectionReport, type Report, type Section, type SectionBlock } from '@/lib/report';
import { cn } from '@/lib/utils';

export const BLOCK_COMMANDS: { type: SectionBlock['type']; label: string; hint: string }[] = [
  { type: 'text', label: 'Text', hint: 'Just start writing with plain text' },
  { type: 'bullet', label: 'Bullet List', hint: 'Create a bulleted list' },
  { type: 'heading1', label: 'Heading 1', hint: 'Big section heading' },
  { type: 'heading2', label: 'Heading 2', hint: 'Medium section heading' },
];
const MENU_W = 160;
const MENU_H = 80;
const MENU_MARGIN = 10;

interface Props {
  report: Report;
  onChange: (report: Report) => void;
  error: string | null;
}

interface Position {
  key: string;
  index: number;
}

function sectionKeys(report: Report): string[] {
  return Object.keys(report).filter((k) => k !== 'MeetingName' && k !== '_section_order' && isSection(report[k]));
}

function withSection(report: Report, key: string, section: Section | null): Report {
  const next = { ...report };
  if (section) next[key] = section;
  else delete next[key];
  return next;
}

export function SectionReportEditor({ report: outside, onChange, error }: Props) {
  const [history, setHistory] = useState<{ versions: Report[]; at: number }>(() => ({
    versions: [normalizeSectionReport(outside)],
    at: 0,
  }));
  const report = history.versions[history.at]!;
  const seen = useRef(outside);
  const [focus, setFocus] = useState<{ id: string; caret: number } | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [menu, setMenu] = useState<{ id: string; highlight: number } | null>(null);
  const [context, setContext] = useState<{ x: number; y: number } | null>(null);
  const [editingTitle, setEditingTitle] = useState<string | null>(null);
  const anchor = useRef<string | null>(null);
  const dragging = useRef(false);
  const refs = useRef(new Map<string, HTMLTextAreaElement>());

  // A report from outside starts a new branch of the history.
  useEffect(() => {
    if (seen.current === outside) return;
    seen.current = outside;
    const next = normalizeSectionReport(outside);
    setHistory((h) => ({ versions: [...h.versions.slice(0, h.at + 1), next], at: h.at + 1 }));
  }, [outside]);

  useEffect(() => {
    if (!focus) return;
    const el = refs.current.get(focus.id);
    if (el) {
      el.focus();
      el.setSelectionRange(focus.caret, focus.caret);
    }
  }, [focus]);

  useEffect(() => {
    const up = () => (dragging.current = false);
    const close = () => setContext(null);
    window.addEventListener('mouseup', up);
    window.addEventListener('click', close);
    return () => {
      window.removeEventListener('mouseup', up);
      window.removeEventListener('click', close);
    };
  }, []);

  const keys = sectionKeys(report);
  const order: Position[] = keys.flatMap((key) => (report[key] as Section).blocks.map((_, index) => ({ key, index })));
  const blockAt = (p: Position) => (report[p.key] as Section).blocks[p.index]!;
  const find = (id: string) => order.find((p) => blockAt(p).id === id) ?? null;
  const orderIndex = (id: string) => order.findIndex((p) => blockAt(p).id === id);

  const commit = (next: Report) => {
    setHistory((h) => ({ versions: [...h.versions.slice(0, h.at + 1), next], at: h.at + 1 }));
    // The page hands our own edit back as its report; that is not a report from outside.
    seen.current = next;
    onChange(next);
  };
  const moveHistory = (delta: number) => {
    const at = history.at + delta;
    if (at < 0 || at >= history.versions.length) return;
    setHistory({ ...history, at });
    seen.current = history.versions[at]!;
    onChange(history.versions[at]!);
  };

  const setBlocks = (key: string, blocks: SectionBlock[]) => {
    const section = report[key] as Section;
    commit(withSection(report, key, { ...section, blocks }));
  };
  const updateBlock = (p: Position, change: Partial<SectionBlock>) => {
    const blocks = [...(report[p.key] as Section).blocks];
    blocks[p.index] = { ...blocks[p.index]!, ...change };
    setBlocks(p.key, blocks);
  };

  const selectedTexts = () =>
    order
      .map(blockAt)
      .filter((b) => selected.includes(b.id))
      .map((b) => b.content)
      .join('\n');

  const removeSelected = () => {
    let next = report;
    for (const key of keys) {
      const section = next[key] as Section;
      next = withSection(next, key, { ...section, blocks: section.blocks.filter((b) => !selected.includes(b.id)) });
    }
    setSelected([]);
    commit(next);
  };

  const selectRange = (fromId: string, toId: string) => {
    const a = orderIndex(fromId);
    const b = orderIndex(toId);
    if (a < 0 || b < 0) return;
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    setSelected(order.slice(lo, hi + 1).map((p) => blockAt(p).id));
  };

  const onBlockKey = (e: KeyboardEvent<HTMLTextAreaElement>, block: SectionBlock) => {
    const p = find(block.id);
    if (!p) return;
    const el = e.currentTarget;
    const caret = el.selectionStart;
    const nothingSelected = el.selectionStart === el.selectionEnd;
    const mod = e.metaKey || e.ctrlKey;

    if (menu && menu.id === block.id) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const step = e.key === 'ArrowDown' ? 1 : -1;
        setMenu({ id: block.id, highlight: (menu.highlight + step + BLOCK_COMMANDS.length) % BLOCK_COMMANDS.length });
        return;
      }
      if (e.key === 'Enter') {
        e.preventDefault();
        updateBlock(p, { type: BLOCK_COMMANDS[menu.highlight]!.type, content: '' });
        setMenu(null);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setMenu(null);
        return;
      }
      if (e.key.length === 1) setMenu(null);
    }

    if (mod && e.key.toLowerCase() === 'z') {
      e.preventDefault();
      moveHistory(e.shiftKey ? 1 : -1);
      return;
    }
    if (mod && e.key.toLowerCase() === 'c' && selected.length > 1) {
      e.preventDefault();
      void navigator.clipboard?.writeText(selectedTexts());
      return;
    }
    if ((e.key === 'Delete' || e.key === 'Backspace') && selected.length > 1) {
      e.preventDefault();
      removeSelected();
      return;
    }
    if (e.key === '/' && caret === block.content.length && nothingSelected) {
      e.preventDefault();
      setMenu({ id: block.id, highlight: 0 });
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      const blocks = [...(report[p.key] as Section).blocks];
      const fresh: SectionBlock = {
        id: newSectionBlockId(p.key),
        type: block.type === 'bullet' ? 'bullet' : 'text',
        content: block.content.slice(el.selectionEnd),
        color: block.color || 'default',
      };
      blocks[p.index] = { ...block, content: block.content.slice(0, caret) };
      blocks.splice(p.index + 1, 0, fresh);
      setBlocks(p.key, blocks);
      setSelected([fresh.id]);
      setFocus({ id: fresh.id, caret: 0 });
      return;
    }
    if (e.key === 'Backspace' && caret === 0 && nothingSelected) {
      e.preventDefault();
      const blocks = [...(report[p.key] as Section).blocks];
      const previous = p.index > 0 ? blocks[p.index - 1]! : null;
      if (previous && block.content !== '') {
        blocks[p.index - 1] = { ...previous, content: previous.content + block.content };
        blocks.splice(p.index, 1);
        setBlocks(p.key, blocks);
        setFocus({ id: previous.id, caret: previous.content.length });
        return;
      }
      blocks.splice(p.index, 1);
      setBlocks(p.key, blocks);
      const nextFocus = previous ?? blocks[0];
      if (nextFocus) {
        setSelected([nextFocus.id]);
        setFocus({ id: nextFocus.id, caret: nextFocus.content.length });
      }
      return;
    }
    const at = orderIndex(block.id);
    if (e.key === 'ArrowUp' && caret === 0 && at > 0) {
      e.preventDefault();
      const prev = blockAt(order[at - 1]!);
      setFocus({ id: prev.id, caret: prev.content.length });
    } else if (e.key === 'ArrowDown' && el.selectionEnd === block.content.length && at < order.length - 1) {
      e.preventDefault();
      setFocus({ id: blockAt(order[at + 1]!).id, caret: 0 });
    }
  };

  const onBlockPress = (e: ReactMouseEvent, block: SectionBlock) => {
    if (e.button !== 0) return;
    if (e.shiftKey && anchor.current) {
      selectRange(anchor.current, block.id);
      return;
    }
    anchor.current = block.id;
    dragging.current = true;
    setSelected([block.id]);
  };

  if (error) {
    return (
      <div className="p-4 text-sm">
        <p className="font-semibold text-destructive">Error Generating Summary</p>
        <p>{error}</p>
        <p className="text-muted-foreground">Please check your model configuration and API keys, or try again.</p>
      </div>
    );
  }

  const count = selected.length;
  const what = count > 1 ? `${count} blocks` : 'block';
  const contextLeft = (x: number) => Math.min(Math.max(MENU_MARGIN, x), window.innerWidth - MENU_W - MENU_MARGIN);
  const contextTop = (y: number) => Math.min(Math.max(MENU_MARGIN, y), window.innerHeight - MENU_H - MENU_MARGIN);

  return (
    <div
      className="flex flex-col gap-6"
      onContextMenu={(e) => {
        e.preventDefault();
        setContext({ x: contextLeft(e.clientX), y: contextTop(e.clientY) });
      }}
    >
      {keys.map((key) => {
        const section = report[key] as Section;
        if (section.blocks.length === 0) return null;
        return (
          <section key={key} className="qv-section flex flex-col gap-1">
            <div className="flex items-center gap-2">
              {editingTitle === key ? (
                <textarea
                  autoFocus
                  aria-label="Section title"
                  className="flex-1 resize-none bg-transparent text-lg font-semibold"
                  value={section.title}
                  onChange={(e) => commit(withSection(report, key, { ...section, title: e.target.value }))}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.shiftKey) {
                      e.preventDefault();
                      setEditingTitle(null);
                    }
                  }}
                  onBlur={() => setEditingTitle(null)}
                />
              ) : (
                <h3 className="flex-1 cursor-text text-lg font-semibold" onClick={() => setEditingTitle(key)}>
                  {section.title}
                </h3>
              )}
              <button type="button" aria-label="Edit section title" onClick={() => setEditingTitle(key)}>
                <Pencil className="size-4" aria-hidden="true" />
              </button>
              <Button size="sm" variant="ghost" aria-label="Delete section" onClick={() => commit(withSection(report, key, null))}>
                <Trash2 className="size-4" aria-hidden="true" />
                Delete
              </Button>
            </div>
            {section.blocks.map((block) => (
              <div
                key={block.id}
                className={cn('relative flex gap-2 rounded', selected.includes(block.id) && 'bg-accent/40')}
                onMouseDown={(e) => onBlockPress(e, block)}
                onMouseEnter={() => dragging.current && anchor.current && selectRange(anchor.current, block.id)}
              >
                {block.type === 'bullet' && <span aria-hidden="true">•</span>}
                <textarea
                  ref={(el) => {
                    if (el) {
                      refs.current.set(block.id, el);
                      el.style.height = 'auto';
                      el.style.height = `${el.scrollHeight}px`;
                    } else refs.current.delete(block.id);
                  }}
                  rows={1}
                  aria-label="Block text"
                  placeholder="Type '/' for commands..."
                  className={cn(
                    'w-full resize-none overflow-hidden bg-transparent outline-none',
                    block.type === 'heading1' && 'text-2xl font-bold',
                    block.type === 'heading2' && 'text-xl font-semibold',
                    block.color === 'gray' && 'text-muted-foreground',
                  )}
                  value={block.content}
                  onChange={(e) => {
                    const p = find(block.id);
                    if (p) updateBlock(p, { content: e.target.value });
                  }}
                  onKeyDown={(e) => onBlockKey(e, block)}
                />
                {menu?.id === block.id && (
                  <ul role="listbox" aria-label="Block type" className="absolute top-full z-10 w-64 rounded border bg-popover p-1 shadow">
                    {BLOCK_COMMANDS.map((c, i) => (
                      <li
                        key={c.type}
                        role="option"
                        aria-selected={i === menu.highlight}
                        className={cn('rounded px-2 py-1 text-sm', i === menu.highlight && 'bg-accent')}
                        onMouseDown={(e) => {
                          e.preventDefault();
                          const p = find(block.id);
                          if (p) updateBlock(p, { type: c.type, content: '' });
                          setMenu(null);
                        }}
                      >
                        <span className="font-medium">{c.label}</span>
                        <span className="block text-xs text-muted-foreground">{c.hint}</span>
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            ))}
          </section>
        );
      })}
      {context && count > 0 && (
        <div role="menu" className="fixed z-20 w-40 rounded border bg-popover p-1 text-sm shadow" style={{ left: context.x, top: context.y }}>
          <button type="button" role="menuitem" className="block w-full text-left" onClick={() => void navigator.clipboard?.writeText(selectedTexts())}>
            {`Copy ${what}`}
          </button>
          <button type="button" role="menuitem" className="block w-full text-left" onClick={removeSelected}>
            {`Delete ${what}`}
          </button>
        </div>
      )}
    </div>
  );
}
