// The meeting's summary context, at the foot of the transcript pane: typed background for the AI
// summary, and the text of documents the user attaches.
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { cn } from '@/lib/utils';
import { meetingDetailsService, type ContextDocument } from '@/services/meetingDetailsService';
import { SUMMARY_CONTEXT_LIMIT, type SummaryContextStore } from '@/pages/meeting-details/useMeetingSummaryContext';
import { macOrLinux } from '@/lib/platform';

export interface DocumentMerge {
  text: string;
  kept: number;
  total: number;
}

// The number format is made on first use: making it costs more than the rest of this file's start.
let numberFormat: Intl.NumberFormat | null = null;
const fmt = (n: number) => (numberFormat ??= new Intl.NumberFormat('en-US')).format(n);

// The context with as much of the document as fits under the limit, counted in code points.
export function mergeContextDocument(current: string, doc: ContextDocument): DocumentMerge {
  const base = current.trimEnd();
  const prefix = `${base}${base ? '\n\n' : ''}From ${doc.name}:\n`;
  const docChars = Array.from(doc.text);
  const room = SUMMARY_CONTEXT_LIMIT - Array.from(prefix).length;
  const kept = Math.max(0, Math.min(room, docChars.length));
  return { text: prefix + docChars.slice(0, kept).join(''), kept, total: docChars.length };
}

export function documentMessage(name: string, merge: DocumentMerge): { kind: 'info' | 'warning'; text: string } {
  if (merge.kept === 0) {
    return {
      kind: 'warning',
      text: `Nothing from ${name} was added: the context is already at its ${fmt(SUMMARY_CONTEXT_LIMIT)}-character limit.`,
    };
  }
  if (merge.kept < merge.total) {
    return {
      kind: 'warning',
      text:
        `Added the first ${fmt(merge.kept)} of ${fmt(merge.total)} characters of ${name}: the context limit is ` +
        `${fmt(SUMMARY_CONTEXT_LIMIT)}. Remove text you do not need, or paste the most relevant part.`,
    };
  }
  return {
    kind: 'info',
    text: `Added ${name} (${fmt(merge.kept)} characters). Review it below; it is saved with this meeting.`,
  };
}

interface Message {
  kind: 'info' | 'warning' | 'error';
  text: string;
}

export function SummaryContextBox({ meetingId, store }: { meetingId: string; store: SummaryContextStore }) {
  const [message, setMessage] = useState<Message | null>(null);
  const [reading, setReading] = useState(false);
  const currentId = useRef(meetingId);
  currentId.current = meetingId;
  const valueRef = useRef(store.value);
  valueRef.current = store.value;

  useEffect(() => setMessage(null), [meetingId]);

  const disabled = store.loading || (store.error !== null && store.value === '');
  const status = store.loading
    ? 'Loading context…'
    : store.saving
      ? 'Saving context…'
      : (store.error ?? 'Context saved for this meeting.');

  const browserFiles = meetingDetailsService.offersBrowserFiles();
  const fileInput = useRef<HTMLInputElement>(null);

  const attach = async (file?: File) => {
    if (browserFiles && !file) {
      fileInput.current?.click();
      return;
    }
    const id = meetingId;
    setReading(true);
    try {
      const doc = file
        ? await meetingDetailsService.readUploadedDocument(file)
        : await meetingDetailsService.pickContextDocument();
      if (!doc || currentId.current !== id) return;
      const merge = mergeContextDocument(valueRef.current, doc);
      if (merge.kept > 0) store.change(merge.text);
      setMessage(documentMessage(doc.name, merge));
    } catch (error) {
      if (currentId.current === id) setMessage({ kind: 'error', text: error instanceof Error ? error.message : String(error) });
    } finally {
      setReading(false);
    }
  };

  return (
    <details className="border-t px-4 py-2">
      <summary className="cursor-pointer text-sm font-medium">
        Summary context {store.value.trim() ? '· added' : '· optional'}
      </summary>
      <div className="mt-2 flex flex-col gap-2 text-sm">
        <label htmlFor={`summary-context-${meetingId}`} className="font-medium">
          Context for AI summary
        </label>
        <p className="text-xs text-muted-foreground">
          Add background references, participants, or objectives. Saved for this meeting and sent to the selected AI
          model with the transcript. Background is not treated as a decision made in the meeting.
        </p>
        <textarea
          id={`summary-context-${meetingId}`}
          value={store.value}
          onChange={(e) => store.change(e.target.value)}
          disabled={disabled}
          maxLength={SUMMARY_CONTEXT_LIMIT}
          placeholder="Add participants, objectives, or other context"
          rows={4}
          className="w-full rounded-md border bg-background px-2 py-1.5"
        />
        <div className="flex items-center gap-2">
          <p role="status" className={cn('flex-1 text-xs', store.error ? 'text-destructive' : 'text-muted-foreground')}>
            {status}
          </p>
          {store.error && (
            <Button size="sm" variant="outline" onClick={store.retry}>
              Retry context save / load
            </Button>
          )}
        </div>
        <div className="flex items-center gap-2">
          {browserFiles && (
            <input
              ref={fileInput}
              type="file"
              className="hidden"
              data-testid="context-document-input"
              accept=".txt,.md,.markdown,.csv,.docx,.doc,.rtf,.odt,.html,.htm,.pdf"
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = '';
                if (file) void attach(file);
              }}
            />
          )}
          <Button size="sm" variant="outline" disabled={disabled || reading} onClick={() => void attach()}>
            {reading ? 'Reading document…' : 'Attach document'}
          </Button>
          <span className="text-xs text-muted-foreground">
            PDF, Word, RTF, ODT, text or Markdown. Read on this {macOrLinux('Mac', 'computer')}; only its text is added.
          </span>
        </div>
        {message && (
          <p
            role={message.kind === 'error' ? 'alert' : 'status'}
            className={cn(
              'text-xs',
              message.kind === 'error' ? 'text-destructive' : message.kind === 'warning' ? 'text-amber-700 dark:text-amber-400' : '',
            )}
          >
            {message.text}
          </p>
        )}
      </div>
    </details>
  );
}
