// The report half of the meeting page: the shown report, saving (one at a time), unsaved state for
// the leave guard, and "Copy".
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import type { ReportEditorHandle } from '@/components/report/ReportEditor';
import Analytics from '@/lib/analytics';
import { copyText, hasVisibleSummaryContent, reportFormat, sectionsToMarkdown, type CopiedMeeting, type Report } from '@/lib/report';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { saveMeetingSummary } from '@/services/reportService';
import { errorText } from '@/lib/utils';

export const NOTHING_TO_SAVE = 'Summary contains no visible content to save.';

// Where the page keeps the unsaved and saving flags itself (for its header and leave guard).
export interface ReportFlags {
  dirty: boolean;
  setDirty: (dirty: boolean) => void;
  setSaving: (saving: boolean) => void;
}

export function useReportEditing(meeting: CopiedMeeting, initial: Report | null, flags?: ReportFlags) {
  const [report, setReport] = useState<Report | null>(initial);
  const [reportVersion, setReportVersion] = useState(0);
  const [isSaving, setOwnSaving] = useState(false);
  const [ownDirty, setOwnDirty] = useState(false);
  const isDirty = flags ? flags.dirty : ownDirty;
  const flagsRef = useRef(flags);
  flagsRef.current = flags;
  const setIsDirty = useCallback((dirty: boolean) => {
    setOwnDirty(dirty);
    flagsRef.current?.setDirty(dirty);
  }, []);
  const setIsSaving = useCallback((saving: boolean) => {
    setOwnSaving(saving);
    flagsRef.current?.setSaving(saving);
  }, []);
  const editorRef = useRef<ReportEditorHandle | null>(null);
  const state = useRef({ dirty: false, saving: false, sectionRevision: 0, report: initial });
  state.current.report = report;
  // The page may clear the flag itself (a new run replaces the report on purpose).
  state.current.dirty = isDirty;
  const saveRun = useRef<Promise<void> | null>(null);

  const setIsSummaryDirty = useCallback((dirty: boolean) => {
    state.current.dirty = dirty;
    setIsDirty(dirty);
  }, [setIsDirty]);

  const guarded = flags === undefined;
  useEffect(() => {
    if (!guarded) return undefined;
    return unsavedChangesGuard.registerUnsavedState(() => ({ dirty: state.current.dirty, saving: state.current.saving }));
  }, [guarded]);

  // A report from outside (a finished run, a reload) replaces the shown one only without edits.
  const setAiSummary = useCallback((next: Report | null) => {
    if (next === state.current.report) return true;
    if (state.current.dirty || state.current.saving) return false;
    setReport(next);
    setReportVersion((v) => v + 1);
    return true;
  }, []);

  // An edit of a section report.
  const handleSummaryChange = useCallback(
    (next: Report) => {
      state.current.sectionRevision += 1;
      setReport(next);
      setIsSummaryDirty(true);
    },
    [setIsSummaryDirty],
  );

  const handleSaveSummary = useCallback(
    async (summary: Report) => {
      if (!hasVisibleSummaryContent(summary)) throw new Error(NOTHING_TO_SAVE);
      let toSave = summary;
      if (reportFormat(summary) === 'sections') {
        const { MeetingName: _stored, ...sections } = summary;
        toSave = { MeetingName: meeting.title, ...sections };
      }
      await saveMeetingSummary(meeting.id, toSave);
    },
    [meeting.id, meeting.title],
  );

  const saveAllChanges = useCallback(() => {
    if (saveRun.current) return saveRun.current;
    const run = (async () => {
      state.current.saving = true;
      setIsSaving(true);
      try {
        const editor = editorRef.current;
        if (editor && editor.format !== 'sections' && editor.format !== 'other') {
          if (editor.isDirty()) await editor.saveSummary();
        } else if (state.current.dirty && state.current.report) {
          const revision = state.current.sectionRevision;
          await handleSaveSummary(state.current.report);
          if (state.current.sectionRevision === revision) setIsSummaryDirty(false);
        }
        toast.success('Changes saved successfully');
      } catch (error) {
        console.error('[MeetingDetails] saving the report failed', error);
        toast.error('Failed to save changes', { description: errorText(error) });
      } finally {
        state.current.saving = false;
        setIsSaving(false);
        saveRun.current = null;
      }
    })();
    saveRun.current = run;
    return run;
  }, [handleSaveSummary, setIsSummaryDirty, setIsSaving]);

  const handleCopySummary = useCallback(async () => {
    const current = state.current.report;
    if (!hasVisibleSummaryContent(current)) {
      toast.error('No summary content available to copy');
      return;
    }
    try {
      let markdown = '';
      const editor = editorRef.current;
      if (editor && editor.format !== 'sections' && editor.format !== 'other') {
        const md = editor.getMarkdown();
        if (!md || !md.trim()) {
          toast.error('The current summary could not be copied. Your edits are unchanged.');
          return;
        }
        markdown = md;
      } else if (current && typeof current.markdown === 'string') {
        markdown = current.markdown;
      } else if (current) {
        markdown = sectionsToMarkdown(current);
      }
      if (!markdown.trim()) {
        toast.error('No summary content available to copy');
        return;
      }
      await navigator.clipboard.writeText(copyText(meeting, markdown));
      toast.success('Summary copied to clipboard');
      void Analytics.trackCopy('summary', {
        meeting_id: meeting.id,
        has_markdown: String(current !== null && 'markdown' in current),
      });
    } catch (error) {
      console.error('[MeetingDetails] copying the report failed', error);
      toast.error('Failed to copy summary');
    }
  }, [meeting]);

  return {
    report,
    reportVersion,
    isSaving,
    isDirty,
    editorRef,
    setAiSummary,
    handleSummaryChange,
    setIsSummaryDirty,
    handleSaveSummary,
    saveAllChanges,
    handleCopySummary,
  };
}
