// The preparation of a summary run, up to the point where it is started: the context is saved, unsaved
// edits and a replaced summary are confirmed, and the transcript, the model and the speaker names are
// checked. Any step that stops the run says why (a toast, or the page's error through `stopWith`).
import { toast } from 'sonner';
import { hasVisibleSummaryContent } from '@/lib/summaryContent';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import type { ModelConfig } from '@/services/configService';
import { meetingDetailsService, type MeetingTranscript } from '@/services/meetingDetailsService';
import { summaryTranscriptText } from '@/pages/meeting-details/transcriptText';
import { loadWholeTranscript, messageOf, speakerNameMap, validateModel } from './summaryRunSteps';

export const REPLACE_CONFIRMATION =
  'Regenerate the summary? The current summary, with any edits you saved to it, will be replaced and cannot be restored.';

export interface RunPreparation {
  meetingId: string;
  flushContext: () => Promise<string>;
  // The report shown now, and the model configuration as it stands at each step.
  report: () => Record<string, unknown> | null;
  config: () => { modelConfig: ModelConfig; isModelConfigLoading: boolean };
  openModelSettings: () => void;
  // False once the page has left the meeting.
  stillWanted: () => boolean;
  stopWith: (text: string) => void;
}

export interface PreparedRun {
  customPrompt: string;
  regen: boolean;
  text: string;
  texts: string[];
}

// The prepared run, or null when it does not go ahead.
export async function prepareRun(ctx: RunPreparation): Promise<PreparedRun | null> {
  let customPrompt: string;
  try {
    customPrompt = await ctx.flushContext();
  } catch (e) {
    toast.error('Summary context is not ready', { description: messageOf(e) });
    return null;
  }
  const askedToDiscard = unsavedChangesGuard.hasUnsavedChanges();
  if (!unsavedChangesGuard.confirmLeave()) return null;
  const regen = hasVisibleSummaryContent(ctx.report());
  // A finished run keeps no copy of the report it replaces, edits saved to it included.
  if (regen && !askedToDiscard && !window.confirm(REPLACE_CONFIRMATION)) return null;
  if (ctx.config().isModelConfigLoading) {
    toast.info('Loading model configuration, please wait...');
    return null;
  }

  let records: MeetingTranscript[];
  try {
    records = await loadWholeTranscript(ctx.meetingId);
  } catch (e) {
    console.error('Failed to fetch transcripts for summary generation:', e);
    toast.error('Failed to fetch transcripts for summary generation');
    records = [];
  }
  if (!ctx.stillWanted()) return null;
  if (records.length === 0) {
    ctx.stopWith('No transcripts available for summary');
    return null;
  }

  const invalid = await validateModel(ctx.config().modelConfig, ctx.openModelSettings);
  if (!ctx.stillWanted()) return null;
  if (invalid) {
    ctx.stopWith(invalid);
    return null;
  }

  let names: Record<string, string>;
  try {
    names = speakerNameMap(await meetingDetailsService.speakerNames(ctx.meetingId));
  } catch (e) {
    console.error('Failed to load speaker names for summary generation:', e);
    toast.error('Failed to load speaker names for summary generation');
    return null;
  }
  const text = summaryTranscriptText(records, names);
  const texts = records.map((r) => r.text);
  return { customPrompt, regen, text, texts };
}
