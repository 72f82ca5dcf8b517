// The transcription settings panel: the recognition engine and its model. A pick in a manager
// writes the configuration context (the manager stores it) and then runs `onModelSelect`.
import { Eye, EyeOff, Lock, LockOpen } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { TranscriptModelConfig } from '@/contexts/ConfigContext';
import { cn } from '@/lib/utils';
import { TRANSCRIPTION_ENGINES, transcriptionEngine } from '@/engines';
import { ModelManager } from './ModelManager';

export const LOCAL_PROVIDERS: readonly { value: string; label: string }[] = TRANSCRIPTION_ENGINES.map((e) => ({
  value: e.id,
  label: e.label,
}));

// Providers a configuration stored earlier may name; each offers one model.
export const CLOUD_PROVIDER_MODELS: Readonly<Record<string, string>> = {
  deepgram: 'nova-2-phonecall',
  elevenLabs: 'eleven_multilingual_v2',
  groq: 'llama-3.3-70b-versatile',
  openai: 'gpt-4o',
};

const isCloud = (provider: string) => Object.hasOwn(CLOUD_PROVIDER_MODELS, provider);
const isLocal = (provider: string) => LOCAL_PROVIDERS.some((p) => p.value === provider);
const LOCK_SHAKE_MS = 500;

export interface TranscriptSettingsProps {
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig: (config: TranscriptModelConfig) => void;
  onModelSelect?: () => void;
}

function ApiKeyField({ initial }: { initial: string }) {
  const [value, setValue] = useState(initial);
  const [visible, setVisible] = useState(false);
  const [locked, setLocked] = useState(true);
  const [shaking, setShaking] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const shake = () => {
    if (!locked) return;
    if (timer.current) clearTimeout(timer.current);
    setShaking(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setShaking(false);
    }, LOCK_SHAKE_MS);
  };
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor="transcript-api-key" className="text-sm font-medium">
        API Key
      </label>
      <div className="flex items-center gap-2">
        <input
          id="transcript-api-key"
          type={visible ? 'text' : 'password'}
          placeholder="Enter your API key"
          value={value}
          readOnly={locked}
          aria-readonly={locked}
          onChange={(e) => setValue(e.target.value)}
          onClick={shake}
          className={cn('min-w-0 flex-1 rounded-md border bg-background px-2 py-1.5 text-sm', locked && 'opacity-60')}
        />
        <button
          type="button"
          aria-label={visible ? 'Hide API key' : 'Show API key'}
          onClick={() => setVisible((v) => !v)}
          className="rounded-md border p-1.5"
        >
          {visible ? <EyeOff className="size-4" aria-hidden="true" /> : <Eye className="size-4" aria-hidden="true" />}
        </button>
        <button
          type="button"
          title={locked ? 'Unlock to edit' : 'Lock to prevent editing'}
          aria-label={locked ? 'Unlock to edit' : 'Lock to prevent editing'}
          data-shaking={shaking}
          onClick={() => setLocked((l) => !l)}
          className={cn('rounded-md border p-1.5', shaking && 'animate-bounce')}
        >
          {locked ? <Lock className="size-4" aria-hidden="true" /> : <LockOpen className="size-4" aria-hidden="true" />}
        </button>
      </div>
    </div>
  );
}

export function TranscriptSettings({ transcriptModelConfig, setTranscriptModelConfig, onModelSelect }: TranscriptSettingsProps) {
  const config = transcriptModelConfig;
  const [provider, setProvider] = useState(config.provider);
  useEffect(() => setProvider(config.provider), [config.provider]);

  const pickFor = useCallback(
    (engine: string) => (name: string) => {
      setTranscriptModelConfig({ provider: engine, model: name, apiKey: null });
      onModelSelect?.();
    },
    [setTranscriptModelConfig, onModelSelect],
  );
  // Stable per engine while the setter and callback stay, so the managers load once.
  const picks = useMemo(
    () => new Map(TRANSCRIPTION_ENGINES.map((e) => [e.id, pickFor(e.id)] as const)),
    [pickFor],
  );
  const engine = transcriptionEngine(provider);

  const selectedFor = (engine: string) => (config.provider === engine ? config.model : undefined);
  // Each engine's models on disk, once its manager has listed them (for an engine that notes an
  // empty disk).
  const [onDisk, setOnDisk] = useState<Readonly<Record<string, number>>>({});
  const counts = useMemo(
    () =>
      new Map(
        TRANSCRIPTION_ENGINES.map((e) => [e.id, (n: number) => setOnDisk((c) => ({ ...c, [e.id]: n }))] as const),
      ),
    [],
  );
  const storedLabel = LOCAL_PROVIDERS.find((p) => p.value === config.provider)?.label ?? config.provider;
  // An engine chosen here records only once one of its models is picked: until then the panel says
  // which engine recordings still use, and what is missing.
  const pending =
    isLocal(provider) && provider !== config.provider && config.provider
      ? engine?.notesEmptyDisk && onDisk[engine.id] === 0
        ? `No ${engine.name} model is on disk yet, so recordings still use ${storedLabel}. Download one below to switch: a download that completes here becomes the engine.`
        : `Recordings still use ${storedLabel} until you pick a ${engine?.name} model below.`
      : null;

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-1">
        <label htmlFor="recognition-provider" className="text-sm font-medium">
          Recognition provider
        </label>
        <select
          id="recognition-provider"
          aria-label="Recognition provider"
          value={isLocal(provider) ? provider : ''}
          onChange={(e) => setProvider(e.target.value)}
          className="rounded-md border bg-background px-2 py-1.5 text-sm"
        >
          <option value="" disabled hidden>
            Select provider
          </option>
          {LOCAL_PROVIDERS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </div>
      {pending && (
        <p role="status" className="rounded-md border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-sm">
          {pending}
        </p>
      )}
      {isCloud(provider) && (
        <select
          aria-label="Select model"
          value={config.provider === provider && config.model === CLOUD_PROVIDER_MODELS[provider] ? config.model : ''}
          onChange={(e) => setTranscriptModelConfig({ provider, model: e.target.value, apiKey: config.apiKey })}
          className="rounded-md border bg-background px-2 py-1.5 text-sm"
        >
          <option value="" disabled hidden>
            Select model
          </option>
          <option value={CLOUD_PROVIDER_MODELS[provider]}>{CLOUD_PROVIDER_MODELS[provider]}</option>
        </select>
      )}
      {isCloud(config.provider) && <ApiKeyField key={config.provider} initial={config.apiKey ?? ''} />}
      {engine && (
        // Keyed by the engine, so that a change of engine starts a manager of its own.
        <ModelManager
          key={engine.id}
          engine={engine}
          selectedModel={selectedFor(engine.id)}
          onModelSelect={picks.get(engine.id)}
          autoSave
          onAvailableCount={engine.notesEmptyDisk ? counts.get(engine.id) : undefined}
        />
      )}
    </div>
  );
}
