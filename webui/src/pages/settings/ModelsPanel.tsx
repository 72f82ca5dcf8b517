// The Models tab: one row of local model choices per feature, two presets that set a recommended
// pair at once, and downloads of missing models with their progress. The lists refresh every five
// seconds and on the download events while the tab is shown. The Summary row offers the built-in
// catalogue the summary settings list, and the Transcription row each local engine's choices in the
// engines' order (the Whisper choices, then the Parakeet models on disk), so the model in use is
// always one of the rows' choices; below it, while a downloaded model is being prepared for this
// processor, a line says so.
import { Check, Download, Loader2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { useConfig } from '@/contexts/ConfigContext';
import { useTranslation } from '@/contexts/TranslationContext';
import {
  TRANSCRIPTION_ENGINES,
  transcriptionEngine,
  type EngineModelEntry,
  type ModelChoice,
  type TranscriptionEngine,
} from '@/engines';
import { whisperEngine } from '@/engines/whisper';
import { isPreparing, ModelPreparingNote } from '@/components/transcription/ModelPreparing';
import { builtInProgress, isBuiltInAvailable } from '@/lib/builtinModels';
import { isKeyedProvider } from '@/lib/llmProviders';
import { labelWithText } from '@/lib/accessibleName';
import { downloadErrorText } from '@/lib/modelDownloads';
import { cn, errorText } from '@/lib/utils';
import { builtinAiService } from '@/services/builtinAiService';
import { configService, type ModelConfig } from '@/services/configService';
import type { BuiltInModelEntry } from '@/services/summaryModelService';
import { macOrLinux } from '@/lib/platform';

export const MODELS_REFRESH_MS = 5000;

export const LLM_CHOICES: readonly { id: string; hint: string }[] = [
  { id: 'qwen3.5:9b', hint: 'Premium · best fidelity' },
  { id: 'qwen3.5:4b', hint: 'High quality · balanced' },
  { id: 'qwen3.5:2b', hint: 'Light · fastest' },
];
export const PRESETS = {
  quality: { whisper: 'large-v3-turbo', llm: 'qwen3.5:9b', done: 'Best quality preset applied', label: 'Best quality', icon: '✨' },
  fast: { whisper: 'large-v3-turbo', llm: 'qwen3.5:4b', done: 'Fast preset applied', label: 'Fast', icon: '⚡' },
} as const;
type PresetName = keyof typeof PRESETS;

export type { ModelChoice };

type Progress = ReadonlyMap<string, number>;

function llmChoice(id: string, hint: string, list: BuiltInModelEntry[], progress: Progress): ModelChoice {
  const m = list.find((e) => e.name === id);
  return {
    id,
    label: m?.display_name || id,
    hint,
    sizeMb: m?.size_mb ?? 0,
    available: m !== undefined && isBuiltInAvailable(m),
    downloading: progress.get(id) ?? (m && builtInProgress(m)),
  };
}

// Live translation runs only the recommended models.
const translationChoices = (list: BuiltInModelEntry[], progress: Progress) =>
  LLM_CHOICES.map(({ id, hint }) => llmChoice(id, hint, list, progress));

// Summaries run any model of the catalogue: the recommended ones first, then the rest in catalogue order.
function summaryChoices(list: BuiltInModelEntry[], progress: Progress): ModelChoice[] {
  const recommended = new Set(LLM_CHOICES.map((c) => c.id));
  return [
    ...translationChoices(list, progress),
    ...list.filter((m) => !recommended.has(m.name)).map((m) => llmChoice(m.name, m.description ?? '', list, progress)),
  ];
}


// Where a server the user pointed at runs: on this computer, or the host it names.
function serverPlace(endpoint: string | null | undefined, fallback: string): string {
  const text = endpoint?.trim();
  if (!text) return fallback;
  let host: string;
  try {
    host = new URL(text).hostname;
  } catch {
    return fallback;
  }
  const loopback = host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127\./.test(host);
  return loopback ? 'local server' : `server at ${host}`;
}

// What the Summary row says about a summary provider that is not the built-in engine.
export function summaryProviderNote(config: ModelConfig): string | undefined {
  const { provider } = config;
  if (provider === 'builtin-ai') return undefined;
  if (isKeyedProvider(provider)) return `Using ${provider} (cloud). Pick a local model to switch.`;
  const place =
    provider === 'ollama'
      ? serverPlace(config.ollamaEndpoint, 'local server')
      : serverPlace(config.customOpenAIEndpoint, 'custom server');
  return `Using ${provider} (${place}). Pick a built-in model to switch.`;
}

const gb = (mb: number) => `${(mb / 1024).toFixed(1)} GB`;

function ChoiceRow({
  title,
  line,
  choices,
  current,
  note,
  onPick,
  onDownload,
}: {
  title: string;
  line: string;
  choices: ModelChoice[];
  current: string | null;
  note?: string;
  onPick: (id: string) => void;
  onDownload?: (id: string) => void;
}) {
  return (
    <section aria-label={title} className="flex flex-col gap-2 rounded-lg border p-4">
      <div>
        <h3 className="font-semibold">{title}</h3>
        <p className="text-sm text-muted-foreground">{line}</p>
      </div>
      {note && <p className="text-sm text-amber-700 dark:text-amber-400">{note}</p>}
      <ul className="flex flex-col gap-1">
        {choices.map((c) => (
          <li key={c.id} className="flex items-center justify-between gap-3" data-choice={c.id}>
            <button
              type="button"
              disabled={!c.available}
              title={c.available ? undefined : 'Download first'}
              aria-pressed={current === c.id}
              onClick={() => onPick(c.id)}
              className={cn(
                'flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-accent',
                'disabled:cursor-not-allowed disabled:opacity-60',
                current === c.id && 'bg-accent font-medium',
              )}
            >
              {current === c.id && <Check className="size-4 shrink-0" aria-label="Current choice" />}
              <span className="flex flex-col">
                <span>{c.label}</span>
                <span className="text-xs text-muted-foreground">{c.hint}</span>
              </span>
            </button>
            <span className="shrink-0 text-xs text-muted-foreground">
              {c.available ? (
                c.sizeMb > 0 && gb(c.sizeMb)
              ) : c.downloading !== undefined ? (
                <span className="flex items-center gap-1">
                  <Loader2 className="size-3.5 animate-spin" aria-hidden="true" />
                  {Math.round(c.downloading)}%
                </span>
              ) : (
                onDownload && (
                  <button
                    type="button"
                    aria-label={labelWithText(`Download ${c.id}`, c.sizeMb > 0 ? gb(c.sizeMb) : 'Get')}
                    onClick={() => onDownload(c.id)}
                    className="flex items-center gap-1 rounded-md border px-2 py-1 hover:bg-accent"
                  >
                    <Download className="size-3.5" aria-hidden="true" />
                    {c.sizeMb > 0 ? gb(c.sizeMb) : 'Get'}
                  </button>
                )
              )}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ModelsPanel() {
  const { transcriptModelConfig, setTranscriptModelConfig, modelConfig, setModelConfig } = useConfig();
  const { settings, updateSettings } = useTranslation();
  // Each local engine's model list, by engine id.
  const [engineModels, setEngineModels] = useState<Readonly<Record<string, EngineModelEntry[]>>>({});
  const [builtin, setBuiltin] = useState<BuiltInModelEntry[]>([]);
  const [listed, setListed] = useState(false);
  const [progress, setProgress] = useState<Progress>(new Map());
  const [presetRunning, setPresetRunning] = useState(false);

  const setEntry = (id: string, value: number | null) =>
    setProgress((map) => {
      const next = new Map(map);
      if (value === null) next.delete(id);
      else next.set(id, value);
      return next;
    });

  useEffect(() => {
    let live = true;
    const refresh = () =>
      Promise.all([
        Promise.all(
          TRANSCRIPTION_ENGINES.map((e) => {
            const models = e.api.getAvailableModels();
            return e.modelsRow.listMayFail ? models.catch((): EngineModelEntry[] => []) : models;
          }),
        ),
        builtinAiService.listModels(),
      ])
        .then(([lists, b]) => {
          if (!live) return;
          setEngineModels(
            Object.fromEntries(TRANSCRIPTION_ENGINES.map((e, i) => [e.id, Array.isArray(lists[i]) ? lists[i] : []])),
          );
          setBuiltin(Array.isArray(b) ? b : []);
          setListed(true);
        })
        .catch((e: unknown) => console.error('[ModelsPanel] refresh failed', e));
    void refresh();
    const timer = setInterval(() => void refresh(), MODELS_REFRESH_MS);
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (live ? offs.push(off) : off());
    const failed = (e: unknown) => console.error('[ModelsPanel] Failed to listen for model downloads:', e);
    for (const { api } of TRANSCRIPTION_ENGINES.filter((e) => e.modelsRow.downloads)) {
      api.onProgress(({ modelName, progress: p }) => live && setEntry(modelName, p ?? null)).then(keep, failed);
      api
        .onComplete(() => {
          if (!live) return;
          setProgress(new Map());
          void refresh();
        })
        .then(keep, failed);
      api
        .onError(({ modelName }) => {
          if (!live) return;
          setEntry(modelName, null);
          void refresh();
        })
        .then(keep, failed);
    }
    builtinAiService
      .onProgress(({ model, progress: p = 0 }) => {
        if (!live) return;
        setEntry(model, p);
        if (p >= 100) void refresh();
      })
      .then(keep, failed);
    return () => {
      live = false;
      clearInterval(timer);
      for (const off of offs.splice(0)) off();
    };
  }, []);

  const transcriptionRows = TRANSCRIPTION_ENGINES.map((engine) => ({
    engine,
    choices: engine.modelsRow.choices(engineModels[engine.id] ?? [], progress),
  }));
  // The engine whose choice `id` is.
  const ownerOf = (id: string) => transcriptionRows.find((r) => r.choices.some((c) => c.id === id))?.engine;
  const whisperModels = engineModels[whisperEngine.id] ?? [];
  const whisperRow = transcriptionRows.find((r) => r.engine === whisperEngine)?.choices ?? [];
  const llmRow = translationChoices(builtin, progress);
  const summaryRow = summaryChoices(builtin, progress);

  const download = useCallback((source: TranscriptionEngine | 'llm', id: string) => {
    const started = source === 'llm' ? builtinAiService.downloadModel(id) : source.api.downloadModel(id);
    setEntry(id, 0);
    // One toast per download: its failure takes the place of "Downloading…".
    const toastId = `settings-model-download:${id}`;
    toast.info(`Downloading ${id}…`, { id: toastId, description: 'You can keep using the app.' });
    started.catch((e: unknown) => {
      setEntry(id, null);
      if (errorText(e).startsWith('CANCELLED:')) {
        toast.dismiss(toastId);
        return;
      }
      toast.error(`${id} could not be downloaded`, { id: toastId, description: downloadErrorText(errorText(e), 'its download button') });
    });
  }, []);

  const pickTranscription = async (id: string, engine: TranscriptionEngine) => {
    const provider = engine.id;
    await configService.saveTranscriptConfig(provider, id, null);
    setTranscriptModelConfig({ provider, model: id, apiKey: null });
  };
  const pickSummary = async (id: string) => {
    const next = { ...modelConfig, provider: 'builtin-ai', model: id };
    await configService.saveModelConfig({
      provider: next.provider,
      model: next.model,
      whisperModel: next.whisperModel,
      apiKey: null,
      ollamaEndpoint: null,
    });
    setModelConfig(next);
    await configService.announceModelConfig(next);
  };
  const pickTranslation = (id: string) => updateSettings({ translation_model: id });
  const logged = (what: string, run: () => Promise<void>) => () =>
    void run().catch((e: unknown) => console.error(`[ModelsPanel] Failed to save the ${what} model:`, e));

  const applyPreset = async (name: PresetName) => {
    const preset = PRESETS[name];
    setPresetRunning(true);
    try {
      const w = whisperRow.find((c) => c.id === preset.whisper);
      const l = llmRow.find((c) => c.id === preset.llm);
      const known = (source: TranscriptionEngine | 'llm', list: { name: string }[], c?: ModelChoice) => {
        if (c && list.some((m) => m.name === c.id) && !c.available && c.downloading === undefined) download(source, c.id);
      };
      known(whisperEngine, whisperModels, w);
      known('llm', builtin, l);
      await pickTranscription(preset.whisper, whisperEngine);
      await pickSummary(preset.llm);
      await pickTranslation(preset.llm);
      toast.success(preset.done, { description: 'Missing models are downloading in the background.' });
    } catch (e) {
      console.error(`[ModelsPanel] ${name} preset failed:`, e);
    } finally {
      setPresetRunning(false);
    }
  };

  const bestOnDisk = llmRow.find((c) => c.available)?.id;
  const { provider: transcriptProvider, model: transcriptModel } = transcriptModelConfig;
  const engineInUse = transcriptionEngine(transcriptProvider);
  const translationRow: ModelChoice[] = [
    { id: 'auto', label: 'Auto', hint: bestOnDisk ? `Best on disk → ${bestOnDisk}` : 'Best on disk', sizeMb: 0, available: true },
    ...llmRow,
  ];

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h3 className="text-lg font-semibold">Models</h3>
          <p className="text-sm text-muted-foreground">One model per feature. Everything runs on this {macOrLinux('Mac', 'computer')}.</p>
        </div>
        <div className="flex gap-2">
          {(Object.keys(PRESETS) as PresetName[]).map((name) => (
            <button
              key={name}
              type="button"
              disabled={presetRunning}
              onClick={() => void applyPreset(name)}
              className="rounded-md border px-3 py-1.5 text-sm hover:bg-accent disabled:opacity-60"
            >
              <span aria-hidden="true">{PRESETS[name].icon}</span> {PRESETS[name].label}
            </button>
          ))}
        </div>
      </div>
      {engineInUse?.modelsRow.inUseNote && (
        <p role="note" className="rounded-lg border p-3 text-sm">
          Transcription currently uses <strong>{engineInUse.name}</strong> {engineInUse.modelsRow.inUseNote}
        </p>
      )}
      <ChoiceRow
        title="Transcription"
        line="Speech → text"
        choices={transcriptionRows.flatMap((r) => r.choices)}
        current={engineInUse ? transcriptModel : null}
        onPick={(id) => logged('transcription', () => pickTranscription(id, ownerOf(id) ?? whisperEngine))()}
        onDownload={(id) => {
          const engine = ownerOf(id);
          if (engine?.modelsRow.downloads) download(engine, id);
        }}
      />
      <ModelPreparingNote preparing={isPreparing(Object.values(engineModels).flat())} />
      <ChoiceRow
        title="Translation"
        line="Live interpreter"
        choices={translationRow}
        current={settings.translation_model || 'auto'}
        note={
          listed && !bestOnDisk ? 'No translation model is on disk yet. Download one below to translate live.' : undefined
        }
        onPick={(id) => logged('translation', () => pickTranslation(id))()}
        onDownload={(id) => download('llm', id)}
      />
      <ChoiceRow
        title="Summary"
        line="Meeting notes"
        choices={summaryRow}
        current={modelConfig.provider === 'builtin-ai' ? modelConfig.model : null}
        note={summaryProviderNote(modelConfig)}
        onPick={(id) => logged('summary', () => pickSummary(id))()}
        onDownload={(id) => download('llm', id)}
      />
    </div>
  );
}
