// Chooses the live recognition engine (the configured recording model or the streaming engine),
// sets the streaming engine's context delay, loads it and reports whether it is ready.
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import type { TranslationSettings } from '@/lib/translation';
import { translationService, type VoxtralStatus } from '@/services/translationService';
import { macOrLinux } from '@/lib/platform';

export const DEFAULT_STANDARD_LABEL = 'Selected recording model / Modèle d’enregistrement choisi';
export const STATUS_POLL_MS = 1500;

export interface RecognitionReadiness {
  ready: boolean;
  checking: boolean;
  error: string | null;
  model: string | null;
}

export type RecognitionChanges = Partial<Pick<TranslationSettings, 'live_asr_engine' | 'voxtral_delay_ms'>>;

export interface SpeechRecognitionPanelProps {
  settings: TranslationSettings;
  captureLocked: boolean;
  saving: boolean;
  onSave: (changes: RecognitionChanges) => Promise<boolean>;
  standardLabel?: string;
  onReadiness?: (readiness: RecognitionReadiness) => void;
  refreshKey?: string | number;
}

const SAVE_FAILED = 'Could not save recognition settings. / Réglages de reconnaissance non enregistrés.';
const NOT_READY = 'Voxtral is not ready. Retry loading before starting. / Voxtral n’est pas prêt. Rechargez avant de démarrer.';

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export function SpeechRecognitionPanel({
  settings,
  captureLocked,
  saving,
  onSave,
  standardLabel = DEFAULT_STANDARD_LABEL,
  onReadiness,
  refreshKey,
}: SpeechRecognitionPanelProps) {
  const [status, setStatus] = useState<VoxtralStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saveRunning, setSaveRunning] = useState(false);
  const seq = useRef(0);
  const shown = useRef(true);
  const saveLock = useRef(false);

  const engine = settings.live_asr_engine ?? 'standard';
  const delay = settings.voxtral_delay_ms ?? 480;
  const ready = !!status?.ready && status.delay_ms === delay;
  const busy = captureLocked || saving || loading;

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const check = async () => {
    const mine = ++seq.current;
    setChecking(true);
    setError(null);
    try {
      const answer = await translationService.getVoxtralStatus();
      if (mine === seq.current && shown.current) setStatus(answer);
    } catch (e) {
      if (mine === seq.current && shown.current) setError('Could not check Voxtral. / Vérification de Voxtral impossible. ' + errorText(e));
    } finally {
      if (mine === seq.current && shown.current) setChecking(false);
    }
  };

  useEffect(() => {
    if (saving || saveLock.current) return;
    void check();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- checks on opening, the capture lock and the refresh key only
  }, [captureLocked, refreshKey]);

  // While a load runs the status is asked again and again, so the load's progress shows.
  useEffect(() => {
    if (!loading) return;
    const mine = seq.current;
    const timer = window.setInterval(() => {
      translationService.getVoxtralStatus().then(
        (answer) => {
          if (mine === seq.current && shown.current) setStatus(answer);
        },
        () => undefined,
      );
    }, STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [loading]);

  const ownOrStatusError = error ?? status?.error ?? null;
  useEffect(() => {
    onReadiness?.({ ready, checking: checking || loading, error: ownOrStatusError, model: status?.model_id ?? null });
  }, [ready, checking, loading, ownOrStatusError, status?.model_id, onReadiness]);

  const save = async (changes: RecognitionChanges) => {
    if (busy || saveLock.current) return;
    if (changes.live_asr_engine === 'voxtral' && !ready) return;
    saveLock.current = true;
    setSaveRunning(true);
    setError(null);
    try {
      if (!(await onSave(changes))) setError(SAVE_FAILED);
    } catch (e) {
      setError(`${SAVE_FAILED} ${errorText(e)}`);
    } finally {
      saveLock.current = false;
      setSaveRunning(false);
    }
  };

  const load = async () => {
    const mine = ++seq.current;
    setLoading(true);
    setError(null);
    try {
      const answer = await translationService.prepareVoxtral(delay);
      if (mine !== seq.current || !shown.current) return;
      setStatus(answer);
      if (!answer.ready || answer.delay_ms !== delay) setError(answer.error || NOT_READY);
    } catch (e) {
      if (mine !== seq.current || !shown.current) return;
      setStatus((s) => (s ? { ...s, ready: false, state: 'error' as VoxtralStatus['state'] } : s));
      setError('Could not load Voxtral. / Chargement de Voxtral impossible. ' + errorText(e));
    } finally {
      if (shown.current) setLoading(false);
    }
  };

  const canLoad = !busy && !checking && !saveRunning && !!status?.available && !ready;

  let statusLine: string;
  if (checking) statusLine = 'Checking Voxtral… / Vérification de Voxtral…';
  else if (loading) statusLine = 'Loading the local model… / Chargement du modèle local…';
  else if (ready) statusLine = 'Voxtral ready / Voxtral prêt';
  else if (status?.ready) statusLine = 'Reload for the selected context delay. / Rechargez avec le délai de contexte sélectionné.';
  else if (status?.available) statusLine = 'Load Voxtral before selecting it. / Chargez Voxtral avant de le sélectionner.';
  else if (status)
    statusLine =
      'Voxtral is not installed. Install the local model first. / Voxtral n’est pas installé. Installez d’abord le modèle local.';
  else statusLine = 'Voxtral readiness unknown. / Disponibilité de Voxtral inconnue.';

  return (
    <section aria-label="Speech recognition / Reconnaissance vocale" className="flex flex-col gap-3 rounded-lg border p-4 text-sm">
      <div>
        <h4 className="font-semibold">Speech recognition / Reconnaissance vocale</h4>
        <p className="text-xs text-muted-foreground">
          Voxtral Realtime processes audio locally as you speak. Model download: approximately 3.13 GB. / Voxtral Realtime
          traite l’audio sur {macOrLinux('ce Mac', 'cet ordinateur')} pendant que vous parlez. Modèle : environ 3,13 Go.
        </p>
      </div>
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
        {/* The engine's name with its model is long: it takes the whole row, so none of it is cut. */}
        <label className="flex min-w-0 flex-col gap-1 sm:col-span-2">
          <span className="font-medium">Recognition engine / Moteur de reconnaissance</span>
          <select
            aria-label="Recognition engine / Moteur de reconnaissance"
            value={engine}
            disabled={busy || checking}
            onChange={(e) => void save({ live_asr_engine: e.target.value as TranslationSettings['live_asr_engine'] })}
            className="w-full min-w-0 rounded-md border bg-background px-2 py-1.5"
          >
            <option value="standard">{standardLabel}</option>
            <option value="voxtral" disabled={!ready}>
              Voxtral Realtime — experimental / expérimental
            </option>
          </select>
        </label>
        <label className="flex min-w-0 flex-col gap-1">
          <span className="font-medium">Voxtral context / Contexte Voxtral</span>
          <select
            aria-label="Voxtral context delay / Délai de contexte Voxtral"
            value={String(delay)}
            disabled={busy}
            onChange={(e) => void save({ voxtral_delay_ms: Number(e.target.value) as TranslationSettings['voxtral_delay_ms'] })}
            className="w-full min-w-0 rounded-md border bg-background px-2 py-1.5"
          >
            <option value="480">480 ms — Responsive / Réactif</option>
            <option value="960">960 ms — More context / Plus de contexte</option>
          </select>
        </label>
      </div>
      <div className="flex flex-wrap items-center gap-3">
        <p role="status">{statusLine}</p>
        {!status && !checking && !loading && (
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void check()}>
            Retry check / Réessayer
          </Button>
        )}
        {status?.available && !ready && (
          <Button size="sm" disabled={!canLoad} onClick={() => void load()}>
            {loading ? 'Loading… / Chargement…' : 'Load Voxtral / Charger Voxtral'}
          </Button>
        )}
      </div>
      {ownOrStatusError && <p className="text-destructive">{ownOrStatusError}</p>}
      {captureLocked && (
        <p className="text-muted-foreground">
          Stop recording to change recognition. / Arrêtez l’enregistrement pour changer la reconnaissance.
        </p>
      )}
      <p className="text-xs text-muted-foreground">
        Experimental: continuous speech is split automatically into 60-second recognition windows. Words near a boundary
        may be less accurate; heavy system load can still interrupt recognition. / Expérimental : la parole continue est
        découpée automatiquement en fenêtres de reconnaissance de 60 secondes. Les mots aux limites peuvent être moins
        précis ; une forte charge {macOrLinux('du Mac', 'de l’ordinateur')} peut encore interrompre la reconnaissance.
      </p>
      <p className="text-xs text-muted-foreground">
        The context delay is only one part of translation latency. Voxtral applies to Meeting and Listen. Saved recordings
        use the selected Whisper or Parakeet model for retranscription. / Le délai de contexte ne représente qu’une partie
        du délai de traduction. Voxtral fonctionne en Réunion et en Écoute. La retranscription utilise le modèle Whisper ou
        Parakeet choisi.
      </p>
    </section>
  );
}
