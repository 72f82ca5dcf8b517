// The report of a meeting with its "Save" and "Copy" actions.
import { Copy, Loader2, Save } from 'lucide-react';
import { ReportEditor } from '@/components/report/ReportEditor';
import type { useReportEditing } from '@/components/report/useReportEditing';
import { Button } from '@/components/ui/button';
import Analytics from '@/lib/analytics';

export interface ReportPanelProps {
  meetingId: string;
  editing: ReturnType<typeof useReportEditing>;
  onSeek: (seconds: number) => void;
  error?: string | null;
}

export function ReportActions({ editing }: { editing: ReportPanelProps['editing'] }) {
  const { isSaving, saveAllChanges, handleCopySummary } = editing;
  return (
    <div className="flex items-center gap-2">
      <Button
        size="sm"
        variant="outline"
        disabled={isSaving}
        title={isSaving ? 'Saving' : 'Save Changes'}
        aria-label={isSaving ? 'Saving summary' : 'Save summary changes'}
        onClick={() => {
          void Analytics.trackButtonClick('save_changes', 'meeting_details');
          void saveAllChanges();
        }}
      >
        {isSaving ? <Loader2 className="size-4 animate-spin" aria-hidden="true" /> : <Save className="size-4" aria-hidden="true" />}
        {isSaving ? 'Saving...' : 'Save'}
      </Button>
      <Button
        size="sm"
        variant="outline"
        title="Copy Summary"
        aria-label="Copy Summary"
        onClick={() => {
          void Analytics.trackButtonClick('copy_summary', 'meeting_details');
          void handleCopySummary();
        }}
      >
        <Copy className="size-4" aria-hidden="true" />
        Copy
      </Button>
    </div>
  );
}

export function ReportPanel({ meetingId, editing, onSeek, error }: ReportPanelProps) {
  const { report, reportVersion, editorRef, handleSaveSummary, setIsSummaryDirty, handleSummaryChange } = editing;
  if (!report) return null;
  return (
    <ReportEditor
      ref={editorRef}
      meetingId={meetingId}
      report={report}
      reportVersion={reportVersion}
      onSave={handleSaveSummary}
      onDirtyChange={setIsSummaryDirty}
      onSectionChange={handleSummaryChange}
      onSeek={onSeek}
      error={error}
    />
  );
}
