// The dialog that turns an audio file into a new meeting.
import { AlertCircle, CheckCircle2, ChevronDown, ChevronRight, FileAudio, Loader2, Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { JobProgress, LanguageSelect, ModelSelect, jobLanguage } from '@/components/import/RecognitionOptions';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { useConfig } from '@/contexts/ConfigContext';
import { useSidebar } from '@/contexts/SidebarContext';
import { useAudioImport } from '@/hooks/useAudioImport';
import { useImportModelSelection } from '@/hooks/useImportModelSelection';
import { startSpeakerIdentification } from '@/lib/backgroundSpeakerIdentification';
import { SUPPORTED_IMPORT_EXTENSIONS, formatImportDuration, formatImportSize, type ImportChoice } from '@/lib/importFormats';
import { importService } from '@/services/importService';
import type { ImportComplete } from '@/services/importService';
import { summaryLanguageService } from '@/services/summaryLanguageService';

export const IMPORT_CAPTION = 'MP4, WAV, MP3, FLAC, OGG, MKV, WebM, WMA';

export interface ImportAudioDialogProps {
  open: boolean;
  onClose: () => void;
  preselectedPath: ImportChoice | null;
}

export function ImportAudioDialog({ open, onClose, preselectedPath }: ImportAudioDialogProps) {
  const { selectedLanguage, transcriptModelConfig } = useConfig();
  const { refetchMeetings } = useSidebar();
  const navigate = useNavigate();
  const selection = useImportModelSelection(transcriptModelConfig);
  const [title, setTitle] = useState('');
  const [titleEdited, setTitleEdited] = useState(false);
  const [language, setLanguage] = useState('auto');
  const [advanced, setAdvanced] = useState(false);

  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const onComplete = async (p: ImportComplete) => {
    try {
      await summaryLanguageService.applyDefaultSummaryLanguage(p.meeting_id);
    } catch (error) {
      console.error('Failed to apply pinned summary language to imported meeting:', error);
      toast.warning('Could not apply default summary language', {
        description: 'The imported meeting was saved, but the default summary language was not applied.',
      });
    }
    toast.success('Import complete! ' + p.segments_count + ' segments created.');
    // Like a recording, the import's voices are told apart afterwards, or the user hears why not.
    startSpeakerIdentification(p.meeting_id, { always: true });
    await refetchMeetings();
    closeRef.current();
    navigate('/meeting-details?id=' + p.meeting_id);
  };
  const audio = useAudioImport((p) => void onComplete(p));
  const { reset, validateFile, chooseBrowserFile, releaseUpload, fileInfo, status } = audio;
  const browserFiles = importService.offersBrowserFiles();
  const fileInput = useRef<HTMLInputElement>(null);

  // Each opening starts from a clean dialog; later renders while open change nothing.
  const wasOpen = useRef(false);
  useEffect(() => {
    if (open && !wasOpen.current) {
      reset();
      selection.resetSelection();
      setTitle('');
      setTitleEdited(false);
      setLanguage(selectedLanguage || 'auto');
      setAdvanced(false);
      if (preselectedPath) {
        const check = typeof preselectedPath === 'string' ? validateFile(preselectedPath) : chooseBrowserFile(preselectedPath);
        void check.then((info) => {
          if (info) setTitle(info.filename);
        });
      }
      void selection.fetchModels();
    }
    // A file sent from the browser that no import took is freed when the dialog closes.
    if (!open && wasOpen.current) releaseUpload();
    wasOpen.current = open;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (fileInfo && title === '' && !titleEdited) setTitle(fileInfo.filename);
  }, [fileInfo, title, titleEdited]);

  const chooseFile = async () => {
    if (browserFiles) {
      fileInput.current?.click();
      return;
    }
    const info = await audio.selectFile();
    if (info) setTitle(info.filename);
  };
  const takeBrowserFile = async (file: File | undefined) => {
    if (!file) return;
    const info = await chooseBrowserFile(file);
    if (info) setTitle(info.filename);
  };

  const start = () => {
    if (!fileInfo) return;
    const model = selection.selectedModel;
    void audio.startImport({
      sourcePath: fileInfo.path,
      title: title === '' ? fileInfo.filename : title,
      language: jobLanguage(selection.isParakeet, language),
      model: model?.name ?? null,
      provider: model?.provider ?? null,
    });
  };

  const cancel = async () => {
    await audio.cancelImport();
    toast.info('Import cancelled');
    onClose();
  };

  const processing = status === 'processing';
  const failed = status === 'error';
  const heading = processing
    ? 'Importing Audio...'
    : failed
      ? 'Import Failed'
      : status === 'complete'
        ? 'Import Complete'
        : 'Import Audio File';
  const description = processing
    ? (audio.progress?.message ?? 'Processing audio...')
    : failed
      ? 'An error occurred during import'
      : 'Import an audio file to create a new meeting with transcripts';

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next && !processing) onClose();
      }}
    >
      <DialogContent
        onEscapeKeyDown={(e) => processing && e.preventDefault()}
        onPointerDownOutside={(e) => processing && e.preventDefault()}
        onInteractOutside={(e) => processing && e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            {processing ? (
              <Loader2 className="size-5 animate-spin" aria-hidden="true" />
            ) : failed ? (
              <AlertCircle className="size-5 text-destructive" aria-hidden="true" />
            ) : status === 'complete' ? (
              <CheckCircle2 className="size-5 text-emerald-600" aria-hidden="true" />
            ) : (
              <Upload className="size-5" aria-hidden="true" />
            )}
            {heading}
          </DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>

        {!processing && !failed && fileInfo && (
          <div className="space-y-4">
            <div className="flex items-start gap-3 rounded-md border p-3" data-testid="import-file-card">
              <FileAudio className="mt-0.5 size-5" aria-hidden="true" />
              <div className="min-w-0 text-sm">
                <div className="truncate font-medium">{fileInfo.filename}</div>
                <div className="text-muted-foreground">
                  {formatImportDuration(fileInfo.duration_seconds)} · {formatImportSize(fileInfo.size_bytes)} ·{' '}
                  {fileInfo.format}
                </div>
              </div>
            </div>
            <div className="space-y-1">
              <label htmlFor="import-title" className="text-sm font-medium">
                Meeting Title
              </label>
              <Input
                id="import-title"
                placeholder="Enter meeting title"
                value={title}
                onChange={(e) => {
                  setTitle(e.target.value);
                  setTitleEdited(true);
                }}
              />
            </div>
            <Button variant="outline" onClick={() => void chooseFile()} disabled={status === 'validating'}>
              Choose Different File
            </Button>
            <div>
              <button
                type="button"
                className="flex items-center gap-1 text-sm font-medium"
                aria-expanded={advanced}
                onClick={() => setAdvanced((a) => !a)}
              >
                {advanced ? <ChevronDown className="size-4" aria-hidden="true" /> : <ChevronRight className="size-4" aria-hidden="true" />}
                Advanced Options
              </button>
              {advanced && (
                <div className="mt-3 space-y-3">
                  <LanguageSelect isParakeet={selection.isParakeet} language={language} onChange={setLanguage} />
                  <ModelSelect
                    models={selection.models}
                    selectedKey={selection.selectedKey}
                    loading={selection.loading}
                    onSelect={selection.selectModel}
                  />
                </div>
              )}
            </div>
          </div>
        )}

        {browserFiles && (
          <input
            ref={fileInput}
            type="file"
            className="hidden"
            data-testid="import-file-input"
            accept={SUPPORTED_IMPORT_EXTENSIONS.map((e) => '.' + e.ext).join(',')}
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = '';
              void takeBrowserFile(file);
            }}
          />
        )}
        {!processing && !failed && !fileInfo && (
          <div
            className="flex flex-col items-center gap-3 rounded-md border-2 border-dashed p-8"
            onDragOver={(e) => browserFiles && e.preventDefault()}
            onDrop={(e) => {
              if (!browserFiles) return;
              e.preventDefault();
              e.stopPropagation();
              void takeBrowserFile(e.dataTransfer.files[0]);
            }}
          >
            <Button onClick={() => void chooseFile()} disabled={status === 'validating'}>
              {status === 'validating' ? (
                <>
                  <Loader2 className="size-4 animate-spin" aria-hidden="true" />
                  Validating...
                </>
              ) : (
                'Select Audio File'
              )}
            </Button>
            <p className="text-xs text-muted-foreground">{IMPORT_CAPTION}</p>
          </div>
        )}

        {processing && audio.progress && <JobProgress progress={audio.progress} withMessage={!audio.progress.message} />}

        {failed && (
          <div role="alert" className="rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-800">
            {audio.error}
          </div>
        )}

        <DialogFooter>
          {processing ? (
            <Button variant="outline" onClick={() => void cancel()}>
              Cancel
            </Button>
          ) : failed ? (
            <>
              <Button variant="outline" onClick={onClose}>
                Close
              </Button>
              <Button onClick={reset}>Try Again</Button>
            </>
          ) : (
            <>
              <Button variant="outline" onClick={onClose}>
                Cancel
              </Button>
              <Button onClick={start} disabled={!fileInfo}>
                Import
              </Button>
            </>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
