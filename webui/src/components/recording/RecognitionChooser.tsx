// The recording header's recognition button: which engine and model will record (or are recording),
// with a pop-up holding the speech recognition panel and the way to the Whisper / Parakeet models.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { useEscapeToClose } from '@/hooks/useEscapeToClose';
import {
  errorText,
  SpeechRecognitionPanel,
  type RecognitionChanges,
  type RecognitionReadiness,
} from '@/components/settings/SpeechRecognitionPanel';
import { useConfig } from '@/contexts/ConfigContext';
import { TRANSCRIPTION_ENGINES } from '@/engines';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { useTranslation } from '@/contexts/TranslationContext';
import type { TranslationSettings } from '@/lib/translation';
import { configService } from '@/services/configService';
import { databaseReadiness } from '@/services/databaseReadiness';
import { recordingService } from '@/services/recordingService';
import { translationService } from '@/services/translationService';
import { labelWithText } from '@/lib/accessibleName';

export const ACTIVE_POLL_MS = 3000;
export const VOXTRAL_DEFAULT_MODEL = 'Mini 4B Realtime (4-bit)';
const VOXTRAL_MODEL_MARK = 'voxtral-mini-4b-realtime-2602-4bit';

// Each local engine by its configured and its batch provider name, and the realtime cloud engine.
const ENGINE_NAMES: Record<string, string> = {
  ...Object.fromEntries(
    TRANSCRIPTION_ENGINES.flatMap((e) => [
      [e.id, e.name],
      [e.batch.provider, e.name],
    ]),
  ),
  voxtral: 'Voxtral Realtime',
};

export function engineLabel(provider: string, model: string, shorten = false): string {
  const shown = shorten && model.toLowerCase().includes(VOXTRAL_MODEL_MARK) ? VOXTRAL_DEFAULT_MODEL : model;
  return `${ENGINE_NAMES[provider] ?? provider} · ${shown}`;
}

interface ActiveTranscription {
  capture_mode?: string;
  provider?: string;
  model?: string;
}

interface Loaded {
  provider: string;
  model: string;
  settings: TranslationSettings;
}

export function RecognitionChooser({ onChooseModel }: { onChooseModel: () => void }) {
  const recording = useRecordingState();
  const { transcriptModelConfig } = useConfig();
  const translation = useTranslation();
  const { isRecording } = recording;
  const locked =
    recording.isRecording || recording.isStartingRecording || recording.isStopping || recording.isProcessing || recording.isSaving;

  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [active, setActive] = useState<ActiveTranscription | null>(null);
  const [activeError, setActiveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [readiness, setReadiness] = useState<RecognitionReadiness | null>(null);
  const seq = useRef(0);
  const shown = useRef(true);
  const saveLock = useRef(false);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    setLoadError(null);
    try {
      // On a first launch the recording model is read once the onboarding has made the database.
      await databaseReadiness.whenReady();
      if (mine !== seq.current || !shown.current) return;
      const [config, settings] = await Promise.all([configService.getTranscriptConfig(), translationService.getSettings()]);
      if (mine !== seq.current || !shown.current) return;
      if (!config?.provider || !config.model) throw new Error('No recording model is configured. Choose a model below.');
      setLoaded({ provider: config.provider, model: config.model, settings });
    } catch (e) {
      if (mine !== seq.current || !shown.current) return;
      setLoadError('Could not read recognition settings: ' + errorText(e));
    } finally {
      if (mine === seq.current && shown.current) setLoading(false);
    }
  }, []);

  const { live_asr_engine: ctxEngine, voxtral_delay_ms: ctxDelay } = translation.settings;
  useEffect(() => {
    void load();
  }, [load, transcriptModelConfig.provider, transcriptModelConfig.model, ctxEngine, ctxDelay]);

  // What is actually recording, asked at once and every few seconds while a recording runs.
  useEffect(() => {
    if (!isRecording) {
      setActive(null);
      setActiveError(null);
      return;
    }
    let live = true;
    let asking = false;
    const ask = async () => {
      if (asking) return;
      asking = true;
      try {
        const state = await recordingService.getRecordingState();
        if (!live) return;
        const record = state?.active_transcription as ActiveTranscription | null | undefined;
        setActive(record ?? null);
        setActiveError(record ? null : 'Active recognition engine could not be verified.');
      } catch (e) {
        if (live) setActiveError('Could not read active recognition: ' + errorText(e));
      } finally {
        asking = false;
      }
    };
    void ask();
    const timer = window.setInterval(() => void ask(), ACTIVE_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [isRecording]);

  const closePopup = useCallback(() => setOpen(false), []);
  const openerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const focusBack = useMemo(() => ({ opener: openerRef, popup: popupRef }), []);
  useEscapeToClose(open, closePopup, focusBack);

  const save = async (changes: RecognitionChanges): Promise<boolean> => {
    if (locked || saveLock.current) return false;
    saveLock.current = true;
    setSaving(true);
    setSaveError(null);
    try {
      const current = await translationService.getSettings();
      await translation.updateSettings({ ...current, ...changes });
      if (shown.current) setLoaded((l) => (l ? { ...l, settings: { ...l.settings, ...current, ...changes } } : l));
      return true;
    } catch (e) {
      if (shown.current) setSaveError('Could not save recognition settings: ' + errorText(e));
      return false;
    } finally {
      saveLock.current = false;
      if (shown.current) setSaving(false);
    }
  };

  const storedLabel = loaded ? engineLabel(loaded.provider, loaded.model) : 'Recording model unavailable';
  const voxtral = loaded?.settings.live_asr_engine === 'voxtral';
  const voxtralModel = readiness?.model || VOXTRAL_DEFAULT_MODEL;

  let main: string;
  let tooltip: string;
  if (isRecording) {
    main = active?.provider && active.model ? engineLabel(active.provider, active.model, true) : 'Active engine unavailable';
    tooltip = active?.provider && active.model ? engineLabel(active.provider, active.model) : main;
  } else if (loading) {
    main = tooltip = 'Checking recognition…';
  } else if (loadError || !loaded) {
    main = tooltip = 'Recognition settings unavailable';
  } else if (voxtral) {
    main = engineLabel('voxtral', voxtralModel, true);
    tooltip = engineLabel('voxtral', voxtralModel);
  } else {
    main = tooltip = storedLabel;
  }

  const refreshKey = [recording.status, recording.isRecording, recording.isPaused, locked, open].join('|');

  return (
    <div className="relative flex flex-col gap-1 text-sm">
      <button
        ref={openerRef}
        type="button"
        aria-label={labelWithText('Recognition engine and model', `${isRecording ? 'Recording with' : 'Recognition'} ${main}`)}
        aria-expanded={open}
        title={tooltip}
        onClick={() => setOpen((o) => !o)}
        className="flex flex-col items-start rounded-md border px-3 py-1.5 text-left"
      >
        <span className="text-xs text-muted-foreground">{isRecording ? 'Recording with' : 'Recognition'}</span>{' '}
        <span className="font-medium">{main}</span>
      </button>
      {isRecording && active && (
        <p className="text-xs text-muted-foreground">
          {active.capture_mode === 'listen' ? 'Listen' : 'Meeting'} · active session
        </p>
      )}
      {!isRecording && voxtral && (
        <p className="text-xs text-muted-foreground">
          {readiness?.checking
            ? 'Checking Voxtral readiness…'
            : readiness?.ready
              ? 'Voxtral ready'
              : 'Voxtral not ready — open Recognition to load or retry.'}
          {readiness?.error && <span className="block text-destructive">{readiness.error}</span>}
        </p>
      )}
      {(activeError || loadError || saveError) && (
        <p className="text-xs text-destructive">{activeError ?? loadError ?? saveError}</p>
      )}
      <div
        ref={popupRef}
        role="region"
        aria-label="Recognition settings"
        hidden={!open}
        className="absolute left-0 top-full z-40 max-h-[calc(100vh-8rem)] overflow-y-auto mt-2 flex w-[min(28rem,calc(100vw-6rem))] flex-col gap-3 rounded-lg border bg-popover p-4 shadow-lg"
      >
        {locked && <p className="text-muted-foreground">Stop recording before switching the recognition engine or model.</p>}
        <p>
          Whisper / Parakeet model: <strong>{storedLabel}</strong>
        </p>
        <div className="flex flex-wrap gap-2">
          <Button
            variant="outline"
            size="sm"
            disabled={locked || saving}
            onClick={() => {
              setOpen(false);
              onChooseModel();
            }}
          >
            Choose Whisper / Parakeet model
          </Button>
          {loadError && (
            <Button variant="outline" size="sm" disabled={loading || saving} onClick={() => void load()}>
              Retry recognition settings
            </Button>
          )}
        </div>
        {loaded && (
          <SpeechRecognitionPanel
            settings={loaded.settings}
            captureLocked={locked || loading || !!loadError}
            saving={saving}
            onSave={save}
            standardLabel={storedLabel}
            onReadiness={setReadiness}
            refreshKey={refreshKey}
          />
        )}
      </div>
    </div>
  );
}
