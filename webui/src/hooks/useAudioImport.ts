// State of one audio import: file choice and validation, start, core progress events, cancel.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import Analytics from '@/lib/analytics';
import { importService, type AudioFileInfo, type ImportComplete, type ImportProgress, type StartImportArgs } from '@/services/importService';

export type ImportStatus = 'idle' | 'validating' | 'processing' | 'complete' | 'error';

// The text shown for a rejection: the core's text, else the error's message or text form.
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error || fallback;
  if (error instanceof Error) return error.message || fallback;
  if (error === null || error === undefined) return fallback;
  const text = String(error);
  return text || fallback;
}

export function useAudioImport(onComplete: (payload: ImportComplete) => void) {
  const [status, setStatus] = useState<ImportStatus>('idle');
  const [fileInfo, setFileInfo] = useState<AudioFileInfo | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cancelled = useRef(false);
  // A browser upload that no import has taken yet (the core frees it once an import has run).
  const pendingUpload = useRef<string | null>(null);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  useEffect(() => {
    const offs = [
      importService.onProgress((p) => {
        if (cancelled.current) return;
        setProgress(p);
        setStatus('processing');
      }),
      importService.onComplete((p) => {
        if (cancelled.current) return;
        void Analytics.track('import_audio_completed', {
          success: 'true',
          duration_seconds: String(p.duration_seconds),
          segments_count: String(p.segments_count),
        });
        setStatus('complete');
        setProgress(null);
        completeRef.current(p);
      }),
      importService.onError((p) => {
        if (cancelled.current) return;
        const text = p?.error ?? '';
        void Analytics.trackError('import_audio_failed', text);
        setStatus('error');
        setError(text);
        toast.error('Import failed', { description: text });
      }),
    ];
    return () => {
      for (const off of offs) void off.then((f) => f());
    };
  }, []);

  const reset = useCallback(() => {
    cancelled.current = false;
    setStatus('idle');
    setFileInfo(null);
    setProgress(null);
    setError(null);
  }, []);

  const validateWith = useCallback(async (call: () => Promise<AudioFileInfo | null>) => {
    setStatus('validating');
    setError(null);
    try {
      const info = await call();
      if (info) setFileInfo(info);
      setStatus('idle');
      return info;
    } catch (e) {
      const text = failureText(e, 'Failed to validate file');
      setStatus('error');
      setError(text);
      toast.error('Import failed', { description: text });
      return null;
    }
  }, []);

  const releaseUpload = useCallback(() => {
    const id = pendingUpload.current;
    pendingUpload.current = null;
    if (id) void importService.discardUpload(id);
  }, []);

  const selectFile = useCallback(() => validateWith(() => importService.selectAndValidate()), [validateWith]);
  // A file from the browser's picker or a drop: sent to the core, then checked like a chosen path.
  const chooseBrowserFile = useCallback(
    (file: File) =>
      validateWith(async () => {
        releaseUpload();
        const uploaded = await importService.upload(file);
        pendingUpload.current = uploaded.id;
        try {
          return await importService.validate(uploaded.path);
        } catch (error) {
          releaseUpload();
          throw error;
        }
      }),
    [validateWith, releaseUpload],
  );
  const validateFile = useCallback((path: string) => validateWith(() => importService.validate(path)), [validateWith]);

  const startImport = useCallback(
    async (args: StartImportArgs) => {
      cancelled.current = false;
      setStatus('processing');
      setError(null);
      setProgress(null);
      if (fileInfo) {
        void Analytics.track('import_audio_started', {
          file_size_bytes: String(fileInfo.size_bytes),
          duration_seconds: String(fileInfo.duration_seconds),
          language: args.language ?? 'auto',
          model_provider: args.provider ?? '',
          model_name: args.model ?? '',
        });
      }
      try {
        await importService.start(args);
        pendingUpload.current = null;
      } catch (e) {
        const text = failureText(e, 'Failed to start import');
        setStatus('error');
        setError(text);
        void Analytics.trackError('import_audio_failed', text);
        toast.error('Import failed', { description: text });
      }
    },
    [fileInfo],
  );

  const cancelImport = useCallback(async () => {
    cancelled.current = true;
    try {
      await importService.cancel();
      setStatus('idle');
      setProgress(null);
    } catch (e) {
      console.error('Failed to cancel import:', e);
    }
  }, []);

  return {
    status,
    fileInfo,
    progress,
    error,
    isProcessing: status === 'processing',
    reset,
    selectFile,
    chooseBrowserFile,
    releaseUpload,
    validateFile,
    startImport,
    cancelImport,
  };
}
