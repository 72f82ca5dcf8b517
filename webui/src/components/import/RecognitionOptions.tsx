// Model and language choice of an import or an Enhance run, and the progress block both show.
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { modelKey, modelLabel, PARAKEET_LANGUAGE_NOTE, type ImportModelEntry } from '@/hooks/useImportModelSelection';
import { TRANSCRIPTION_LANGUAGES } from '@/lib/transcriptionLanguages';

export function ModelSelect({
  models,
  selectedKey,
  loading,
  disabled,
  onSelect,
  help,
}: {
  models: ImportModelEntry[];
  selectedKey: string;
  loading: boolean;
  disabled?: boolean;
  onSelect: (key: string) => void;
  help?: string;
}) {
  if (models.length === 0) return null;
  return (
    <div className="space-y-1">
      <label className="text-sm font-medium">Model</label>
      <Select value={selectedKey} onValueChange={onSelect} disabled={loading || disabled}>
        <SelectTrigger aria-label="Model">
          <SelectValue placeholder={loading ? 'Loading models...' : 'Select model'} />
        </SelectTrigger>
        <SelectContent>
          {models.map((m) => (
            <SelectItem key={modelKey(m)} value={modelKey(m)}>
              {modelLabel(m)}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
      {help && <p className="text-xs text-muted-foreground">{help}</p>}
    </div>
  );
}

export function LanguageSelect({
  isParakeet,
  language,
  onChange,
  disabled,
  help,
}: {
  isParakeet: boolean;
  language: string;
  onChange: (code: string) => void;
  disabled?: boolean;
  help?: string;
}) {
  if (isParakeet) return <p className="text-sm text-muted-foreground">{PARAKEET_LANGUAGE_NOTE}</p>;
  return (
    <div className="space-y-1">
      <label className="text-sm font-medium">Language</label>
      <Select value={language} onValueChange={onChange} disabled={disabled}>
        <SelectTrigger aria-label="Language">
          <SelectValue placeholder="Select language" />
        </SelectTrigger>
        <SelectContent>
          {TRANSCRIPTION_LANGUAGES.map((l) => (
            <SelectItem key={l.code} value={l.code}>
              {l.name}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
      {help && <p className="text-xs text-muted-foreground">{help}</p>}
    </div>
  );
}

// The core's stage words as a user reads them; an unknown word is shown capitalised.
const STAGE_LABELS: Record<string, string> = {
  copying: 'Copying',
  decoding: 'Decoding',
  resampling: 'Resampling',
  vad: 'Finding speech',
  transcribing: 'Transcribing',
  saving: 'Saving',
  complete: 'Complete',
};

export function stageLabel(stage: string): string {
  const known = Object.hasOwn(STAGE_LABELS, stage.toLowerCase()) ? STAGE_LABELS[stage.toLowerCase()] : undefined;
  return known ?? stage.charAt(0).toUpperCase() + stage.slice(1);
}

// The progress block of a running job. The dialogs that show the message as their description leave
// it out here (`withMessage` false), so it is not said twice.
export function JobProgress({
  progress,
  withMessage = true,
}: {
  progress: { stage: string; progress_percentage: number; message: string };
  withMessage?: boolean;
}) {
  const pct = Math.min(100, Math.max(0, progress.progress_percentage));
  return (
    <div className="space-y-2">
      <div className="h-2 w-full overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={Math.round(pct)}>
        <div className="h-full bg-primary transition-all" style={{ width: `${pct}%` }} />
      </div>
      <div className="flex justify-between text-sm">
        <span>{stageLabel(progress.stage)}</span>
        <span>{Math.round(progress.progress_percentage)}%</span>
      </div>
      {withMessage && <p className="text-xs text-muted-foreground">{progress.message}</p>}
    </div>
  );
}

// The language a job is started with: none for Parakeet or automatic detection, else the code.
export function jobLanguage(isParakeet: boolean, language: string): string | null {
  return isParakeet || language === 'auto' ? null : language;
}
