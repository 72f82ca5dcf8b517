// The summary pane: generation toolbar (run, stop, language, model, template), the report and the
// empty state.
import { Check, ChevronDown, Languages, Loader2, Settings2, Sparkles, Square } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { toast } from 'sonner';
import { ReportActions, ReportPanel } from '@/components/report/ReportPanel';
import { useReportEditing } from '@/components/report/useReportEditing';
import { SummaryLanguagePicker } from '@/components/summary/SummaryLanguagePicker';
import { ModelSettingsModal } from '@/components/summaryModels/ModelSettingsModal';
import { Button } from '@/components/ui/button';
import { PoliteStatus } from '@/components/ui/politeStatus';
import { Dialog, DialogContent, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { useConfig } from '@/contexts/ConfigContext';
import { useSummaryLanguageRecents } from '@/hooks/useSummaryLanguageRecents';
import Analytics from '@/lib/analytics';
import { hasVisibleSummaryContent } from '@/lib/summaryContent';
import { summaryLanguageLabel } from '@/lib/summaryLanguages';
import { labelWithText } from '@/lib/accessibleName';
import { cn } from '@/lib/utils';
import { configService, type ModelConfig } from '@/services/configService';
import { meetingDetailsService, type TemplateInfo } from '@/services/meetingDetailsService';
import { summaryLanguageService, type LanguageResult } from '@/services/summaryLanguageService';
import type { SummaryUpdate } from '@/services/summaryService';
import { statusMessage } from '@/pages/meeting-details/summaryStatus';
import type { SummaryContextStore } from '@/pages/meeting-details/useMeetingSummaryContext';
import { DEFAULT_TEMPLATE_ID, useSummaryGeneration, type GenerationMeeting } from '@/pages/meeting-details/useSummaryGeneration';

export interface SummaryPanelProps {
  meeting: GenerationMeeting;
  summaryRecord: SummaryUpdate | null;
  initialReport: Record<string, unknown> | null;
  context: SummaryContextStore;
  autoGenerate: boolean;
  clearAutoGenerate: () => void;
  onTitle: (title: string) => void;
  onCompleted: () => void;
  onSeek: (seconds: number) => void;
  reportDirty: boolean;
  setReportDirty: (dirty: boolean) => void;
  setReportSaving: (saving: boolean) => void;
}

// Saves the summary model from the "Model Settings" dialog and tells every listener of the change.
export async function saveSummaryModelSettings(config: ModelConfig): Promise<void> {
  await configService.saveAndAnnounceModelConfig(config);
}

// The meeting's summary language: shown at once, saved in order, the newest choice winning.
function useMeetingSummaryLanguage(meetingId: string) {
  const [shown, setShown] = useState<LanguageResult>({ language: null, storage: 'metadata' });
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const version = useRef(0);
  const queued = useRef<{ version: number; code: string | null; previous: LanguageResult } | null>(null);
  const writing = useRef(false);
  const live = useRef(true);
  const { addRecent } = useSummaryLanguageRecents();

  useEffect(() => {
    live.current = true;
    summaryLanguageService
      .getMeetingSummaryLanguage(meetingId)
      .then((result) => {
        if (live.current && version.current === 0) setShown(result);
      })
      .catch(() => {
        if (!live.current) return;
        toast.warning('Could not load saved summary language', {
          description: 'Using Auto until meeting metadata can be read.',
        });
        setShown({ language: null, storage: 'metadata' });
      });
    return () => {
      live.current = false;
    };
  }, [meetingId]);

  const write = useCallback(async () => {
    writing.current = true;
    try {
      for (let job = queued.current; job; job = queued.current) {
        queued.current = null;
        try {
          const result = await summaryLanguageService.saveMeetingSummaryLanguage(meetingId, job.code);
          if (!live.current || job.version !== version.current) continue;
          setShown(result);
          if (result.storage === 'local_fallback') {
            toast.info('Summary language saved on this device', {
              description: 'This meeting has no recording folder, so the preference cannot be written to meeting metadata.',
            });
          }
          if (job.code) addRecent(job.code);
        } catch (error) {
          if (live.current && job.version === version.current) {
            toast.error('Failed to save summary language');
            setShown(job.previous);
          } else {
            console.warn('Failed to save a superseded summary language:', error);
          }
        }
      }
    } finally {
      writing.current = false;
    }
  }, [meetingId, addRecent]);

  const choose = useCallback(
    (code: string | null) => {
      const previous = shownRef.current;
      version.current += 1;
      queued.current = { version: version.current, code, previous };
      setShown({ language: code, storage: previous.storage });
      if (!writing.current) void write();
    },
    [write],
  );

  return { shown, choose };
}

// The summary model settings in dialog layout, mounted without their own initial fetch; they save
// through `onSave`.
function ModelSettingsDialogBody({ onSave }: { onSave: (config: ModelConfig) => Promise<void> }) {
  return <ModelSettingsModal onSave={(config) => void onSave(config)} skipInitialFetch layout="dialog" />;
}

// The Template menu button: Enter, Space or the arrow keys open the menu with the focus on the chosen
// template (ArrowUp on the last); inside it the arrows, Home and End move, Enter or Space chooses,
// Escape closes back to the button, and the menu closes as the focus or a press goes elsewhere.
export function TemplateMenu({ templates, selected, onSelect }: {
  templates: TemplateInfo[];
  selected: string;
  onSelect: (t: TemplateInfo) => void;
}) {
  const [open, setOpen] = useState(false);
  // The item that takes the focus as the menu opens.
  const [firstFocus, setFirstFocus] = useState<'chosen' | 'last'>('chosen');
  const ref = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const items = () => [...(menuRef.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const all = items();
    const chosen = all.find((el) => el.getAttribute('aria-checked') === 'true');
    (firstFocus === 'last' ? all.at(-1) : (chosen ?? all[0]))?.focus();
  }, [open, firstFocus]);

  const openWith = (where: 'chosen' | 'last') => {
    setFirstFocus(where);
    setOpen(true);
  };
  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) buttonRef.current?.focus();
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      openWith(e.key === 'ArrowUp' ? 'last' : 'chosen');
    }
  };
  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => {
      e.preventDefault();
      all[(i + all.length) % all.length]?.focus();
    };
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(all.length - 1);
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === 'Tab') setOpen(false);
  };

  return (
    <div
      ref={ref}
      className="relative"
      onBlur={(e) => {
        if (open && !ref.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <Button
        ref={buttonRef}
        variant="outline"
        size="sm"
        title="Select summary template"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => (open ? close(false) : openWith('chosen'))}
        onKeyDown={onButtonKey}
      >
        Template
        <ChevronDown className="size-4" aria-hidden="true" />
      </Button>
      {open && (
        <div
          ref={menuRef}
          id={menuId}
          role="menu"
          aria-label="Summary templates"
          onKeyDown={onMenuKey}
          className="absolute right-0 z-50 mt-1 w-64 rounded-md border bg-popover p-1 shadow-md"
        >
          {templates.map((t) => (
            <button
              key={t.id}
              type="button"
              role="menuitemradio"
              tabIndex={-1}
              aria-checked={t.id === selected}
              title={t.description}
              onClick={() => {
                close(true);
                onSelect(t);
              }}
              className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-accent focus:bg-accent"
            >
              <span className="flex-1">{t.name}</span>
              {t.id === selected && <Check className="size-4" aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function SummaryPanel(props: SummaryPanelProps) {
  const { meeting, context, autoGenerate, clearAutoGenerate, reportDirty } = props;
  const { modelConfig, isModelConfigLoading } = useConfig();
  const [templates, setTemplates] = useState<TemplateInfo[]>([]);
  const [templateId, setTemplateId] = useState(DEFAULT_TEMPLATE_ID);
  const [modelDialogOpen, setModelDialogOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const language = useMeetingSummaryLanguage(meeting.id);
  const openModelSettings = useCallback(() => setModelDialogOpen(true), []);

  const run = useSummaryGeneration({
    meeting,
    summaryRecord: props.summaryRecord,
    initialReport: props.initialReport,
    flushContext: context.flush,
    templateId,
    onTitle: props.onTitle,
    onCompleted: props.onCompleted,
    openModelSettings,
    setReportDirty: props.setReportDirty,
  });

  const editing = useReportEditing(meeting, props.initialReport, {
    dirty: reportDirty,
    setDirty: props.setReportDirty,
    setSaving: props.setReportSaving,
  });
  // Reports of a finished run or a reload reach the editor unless it holds edits.
  const { setAiSummary } = editing;
  useEffect(() => {
    setAiSummary(run.report);
  }, [run.report, setAiSummary]);

  useEffect(() => {
    meetingDetailsService
      .listTemplates()
      .then((list) => setTemplates(Array.isArray(list) ? list : []))
      .catch((error: unknown) => console.error('Failed to load summary templates:', error));
  }, []);

  // The automatic first summary of a just-finished recording, once its inputs are ready.
  const hasLines = meeting.transcripts.length > 0;
  const { generate } = run;
  useEffect(() => {
    if (!autoGenerate || run.status !== 'idle' || isModelConfigLoading || !hasLines) return;
    if (context.loading || context.saving || context.error) return;
    clearAutoGenerate();
    void generate();
  }, [autoGenerate, run.status, isModelConfigLoading, hasLines, context.loading, context.saving, context.error, clearAutoGenerate, generate]);

  const hasModel = Boolean(modelConfig.provider && modelConfig.model);
  const hasReport = hasVisibleSummaryContent(run.report);
  const start = () => {
    void Analytics.trackButtonClick('generate_summary', 'meeting_details');
    void run.generate();
  };
  const languageLabel = language.shown.language ? summaryLanguageLabel(language.shown.language) : 'Auto';
  const deviceStored = language.shown.storage === 'local_fallback';

  const saveModel = async (config: ModelConfig) => {
    try {
      await saveSummaryModelSettings(config);
      toast.success('Model settings saved successfully');
      setModelDialogOpen(false);
    } catch (error) {
      console.error('Failed to save model settings:', error);
      toast.error('Failed to save model settings');
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-wrap items-start justify-between gap-3 border-b px-4 py-3">
        <div>
          <p className="text-xs uppercase tracking-wide text-muted-foreground">02 / Working notes</p>
          <h2 className="flex items-center gap-2 text-lg font-semibold">
            Summary
            {reportDirty && <span className="rounded-full border px-2 py-0.5 text-xs font-normal">Unsaved</span>}
          </h2>
          <p className="text-xs text-muted-foreground">Shape the key points. Review AI output before sharing.</p>
        </div>
        {hasReport && !run.running && (
          <div role="group" aria-label="Summary editing" className="ml-auto flex items-center gap-2">
            <ReportActions editing={editing} />
          </div>
        )}
        {hasLines && (
          <div role="group" aria-label="Summary generation" className="flex flex-wrap items-center gap-2">
            {run.running ? (
              <Button
                variant="red"
                size="sm"
                aria-label="Stop summary generation"
                title="Stop summary generation"
                onClick={() => {
                  void Analytics.trackButtonClick('stop_summary_generation', 'meeting_details');
                  void run.stop();
                }}
              >
                <Square className="size-4" aria-hidden="true" />
                Stop
              </Button>
            ) : (
              <Button
                size="sm"
                disabled={isModelConfigLoading}
                aria-label={labelWithText(
                  hasReport ? 'Regenerate AI Summary' : 'Generate AI Summary',
                  isModelConfigLoading ? 'Processing...' : hasReport ? 'Regenerate' : 'Generate summary',
                )}
                title={isModelConfigLoading ? 'Loading model configuration...' : hasReport ? 'Regenerate AI Summary' : 'Generate AI Summary'}
                onClick={start}
              >
                <Sparkles className="size-4" aria-hidden="true" />
                {isModelConfigLoading ? 'Processing...' : hasReport ? 'Regenerate' : 'Generate summary'}
              </Button>
            )}
            <div className="relative">
              <Button
                variant="outline"
                size="sm"
                aria-label={labelWithText('Set summary language', languageLabel)}
                title={`Summary language: ${languageLabel}${deviceStored ? ' (saved on this device)' : ''}`}
                onClick={() => setPickerOpen(!pickerOpen)}
              >
                <Languages className="size-4" aria-hidden="true" />
                {languageLabel}
              </Button>
              {pickerOpen && (
                <SummaryLanguagePicker
                  className="absolute right-0 mt-1"
                  value={language.shown.language}
                  autoSubtitle={deviceStored ? 'Saved on this device for folderless meetings' : 'Uses dominant transcript language'}
                  onChange={(code) => {
                    setPickerOpen(false);
                    language.choose(code);
                  }}
                  onClose={() => setPickerOpen(false)}
                />
              )}
            </div>
            <Button
              variant="outline"
              size="sm"
              aria-label={labelWithText('Summary model settings', 'AI Model')}
              title="Summary Settings"
              onClick={() => setModelDialogOpen(true)}
            >
              <Settings2 className="size-4" aria-hidden="true" />
              AI Model
            </Button>
            {templates.length > 0 && (
              <TemplateMenu
                templates={templates}
                selected={templateId}
                onSelect={(t) => {
                  setTemplateId(t.id);
                  toast.success('Template selected', {
                    description: `Using "${t.name}" template for summary generation`,
                  });
                  void Analytics.trackFeatureUsed('template_selected');
                }}
              />
            )}
          </div>
        )}
      </div>

      <PoliteStatus text={run.running ? (run.stage ? `Summary: ${run.stage}` : 'Summary generation started') : null} label="Summary progress" />
      {/* The band at the end lets the report's last lines scroll clear of the toasts. */}
      <div className="min-h-0 flex-1 overflow-y-auto p-4 pb-28">
        {run.running ? (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
            <Loader2 className="size-8 animate-spin" aria-hidden="true" />
            <p>Generating AI Summary...</p>
            {run.stage && <p data-slot="summary-stage">{run.stage}</p>}
          </div>
        ) : hasReport ? (
          <div className="flex flex-col gap-3">
            <ReportPanel meetingId={meeting.id} editing={editing} onSeek={props.onSeek} error={run.error} />
            {run.status !== 'idle' && (
              // Said once, by the run's toast; shown here for the eye.
              <p className={cn('text-xs', run.status === 'error' ? 'text-destructive' : 'text-muted-foreground')}>
                {statusMessage(run.status)}
              </p>
            )}
          </div>
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-center">
            <p className="font-medium">No Summary Generated Yet</p>
            <p className="max-w-md text-sm text-muted-foreground">
              Generate an AI-powered summary of your meeting transcript to get key points, action items, and decisions.
            </p>
            {run.error && (
              <p role="alert" className="max-w-md text-sm text-destructive">
                {run.error}
              </p>
            )}
            <Button
              disabled={!hasModel || run.running}
              title={hasModel ? undefined : 'Please select a model in Settings first'}
              onClick={start}
            >
              {run.running ? 'Generating...' : run.error ? 'Retry summary' : 'Generate Summary'}
            </Button>
            {!hasModel && <p className="text-xs text-muted-foreground">Please select a model in Settings first</p>}
          </div>
        )}
      </div>

      <Dialog open={modelDialogOpen} onOpenChange={setModelDialogOpen}>
        <DialogContent closeLabel="Close model settings">
          <DialogHeader>
            <DialogTitle>Model Settings</DialogTitle>
          </DialogHeader>
          <ModelSettingsDialogBody onSave={saveModel} />
        </DialogContent>
      </Dialog>
    </div>
  );
}
