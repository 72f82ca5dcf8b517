// Shows a meeting report in the editor its stored shape needs: the block editor (loaded lazily) for
// block documents and Markdown reports, the section editor for the older titled sections.
import { forwardRef, lazy, Suspense, useCallback, useImperativeHandle, useMemo, useRef, type MouseEvent, type KeyboardEvent } from 'react';
import type { RichTextApi, RichTextSource } from '@/components/report/RichTextEditor';
import { SectionReportEditor } from '@/components/report/SectionReportEditor';
import {
  createRevisionTracker,
  isAllowedLink,
  recordingTimeOf,
  removeTimestampLinks,
  reportFormat,
  type Report,
  type ReportBlock,
  type ReportFormat,
} from '@/lib/report';
import { appService } from '@/services/appService';

const RichTextEditor = lazy(() => import('@/components/report/RichTextEditor'));

export interface ReportEditorHandle {
  format: ReportFormat;
  saveSummary(): Promise<void>;
  // The current report as Markdown, without recording-time links; null when it cannot be had.
  getMarkdown(): string | null;
  isDirty(): boolean;
}

export interface ReportEditorProps {
  meetingId: string;
  report: Report;
  // Counts reports that arrived from outside; a new count makes a new block editor.
  reportVersion: number;
  onSave?: (report: Report) => Promise<unknown>;
  onDirtyChange: (dirty: boolean) => void;
  onSectionChange: (report: Report) => void;
  onSeek: (seconds: number) => void;
  error?: string | null;
}

function linkOf(target: EventTarget | null): string | null {
  const el = target instanceof Element ? target.closest('a[href]') : null;
  return el ? el.getAttribute('href') : null;
}

// Links never navigate the window: a recording-time link seeks, a web link opens outside the app.
function followLink(href: string | null, onSeek: (seconds: number) => void): boolean {
  if (href === null) return false;
  const seconds = recordingTimeOf(href);
  if (seconds !== null) onSeek(seconds);
  else if (isAllowedLink(href)) void appService.openExternalUrl(href).catch((e) => console.error('[ReportEditor] opening a link failed', e));
  return true;
}

interface BlockSession {
  tracker: ReturnType<typeof createRevisionTracker>;
  latest: ReportBlock[] | null;
  api: RichTextApi | null;
  saving: Promise<void> | null;
}

export const ReportEditor = forwardRef<ReportEditorHandle, ReportEditorProps>(function ReportEditor(
  { meetingId, report, reportVersion, onSave, onDirtyChange, onSectionChange, onSeek, error },
  ref,
) {
  const format = reportFormat(report);
  const session = useRef<BlockSession>({ tracker: createRevisionTracker(), latest: null, api: null, saving: null });
  const sessionKey = `${meetingId}:${reportVersion}`;
  const lastKey = useRef(sessionKey);
  if (lastKey.current !== sessionKey) {
    lastKey.current = sessionKey;
    session.current = { tracker: createRevisionTracker(), latest: null, api: null, saving: null };
  }

  const source = useMemo<RichTextSource | null>(() => {
    if (format === 'blocks') return { kind: 'blocks', blocks: report.summary_json as ReportBlock[] };
    if (format === 'markdown') return { kind: 'markdown', markdown: report.markdown as string };
    return null;
    // The source is fixed per editor session.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionKey, format]);

  const onChange = useCallback(
    (doc: ReportBlock[]) => {
      const s = session.current;
      s.latest = doc;
      s.tracker.edit();
      onDirtyChange(true);
    },
    [onDirtyChange],
  );
  const onReady = useCallback((api: RichTextApi) => {
    session.current.api = api;
  }, []);

  const markdownOf = (blocks: ReportBlock[]): string | null => {
    const api = session.current.api;
    if (!api) return null;
    try {
      return api.toMarkdown(removeTimestampLinks(blocks));
    } catch (e) {
      console.error('[ReportEditor] Markdown export failed', e);
      return null;
    }
  };

  useImperativeHandle(
    ref,
    (): ReportEditorHandle => ({
      format,
      isDirty: () => (format === 'blocks' || format === 'markdown' ? session.current.tracker.isDirty : false),
      getMarkdown: () => {
        if (format !== 'blocks' && format !== 'markdown') return null;
        const s = session.current;
        const doc = s.latest ?? s.api?.document() ?? (format === 'blocks' ? (report.summary_json as ReportBlock[]) : null);
        const md = doc ? markdownOf(doc) : null;
        if (md !== null) return md;
        return typeof report.markdown === 'string' ? report.markdown : null;
      },
      saveSummary: () => {
        const s = session.current;
        if (s.saving) return s.saving;
        if (!onSave || !s.tracker.isDirty || !s.latest) return Promise.resolve();
        const revision = s.tracker.revision;
        const blocks = removeTimestampLinks(structuredClone(s.latest));
        const markdown = markdownOf(blocks);
        const summary: Report = markdown === null ? { summary_json: blocks } : { summary_json: blocks, markdown };
        s.saving = (async () => {
          try {
            await onSave(summary);
            if (s.tracker.saved(revision)) onDirtyChange(false);
          } finally {
            s.saving = null;
          }
        })();
        return s.saving;
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [format, report, onSave, onDirtyChange, sessionKey],
  );

  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    if (!followLink(linkOf(e.target), onSeek)) return;
    e.preventDefault();
    e.stopPropagation();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Enter') return;
    const node = window.getSelection()?.anchorNode ?? null;
    const target = node instanceof Element ? node : (node?.parentElement ?? e.target);
    if (!followLink(linkOf(target), onSeek)) return;
    e.preventDefault();
  };

  return (
    <div className="qv-report" onClickCapture={onClick} onKeyDownCapture={onKeyDown}>
      {source ? (
        <Suspense fallback={<p className="text-sm text-muted-foreground">Loading editor…</p>}>
          <RichTextEditor key={sessionKey} source={source} onChange={onChange} onReady={onReady} />
        </Suspense>
      ) : (
        <SectionReportEditor key={meetingId} report={report} onChange={onSectionChange} error={error ?? null} />
      )}
    </div>
  );
});
