// The model manager of a local recognition engine: the catalogue with each model's state, downloads
// with their progress, cancellation, deletes and the pick. What differs between engines is the
// engine's entry in `engines.ts`.
import { useEffect, useState } from 'react';
import { type EngineModelEntry, type TranscriptionEngine } from '@/engines';
import {
  CardActions,
  LoadError,
  ModelCard,
  ProgressBlock,
  SkeletonCards,
  downloadProgressOf,
  isAvailable,
} from './modelCards';
import { useEngineModels } from './useEngineModels';

export { DOWNLOADING_MODELS_KEY } from './rememberedDownloads';
export { RECONCILE_RETRY_MS } from './useCancellation';

export interface ModelManagerProps {
  engine: TranscriptionEngine;
  selectedModel?: string;
  onModelSelect?: (name: string) => void;
  autoSave?: boolean;
  // Told how many models are on disk once the list has loaded, and again as that changes.
  onAvailableCount?: (count: number) => void;
}

const BADGE_TONES = {
  green: 'ml-2 rounded bg-green-500/15 px-1.5 py-0.5 text-xs text-green-700 dark:text-green-400',
  orange: 'ml-2 rounded bg-orange-500/15 px-1.5 py-0.5 text-xs text-orange-700 dark:text-orange-400',
} as const;

interface CardProps {
  engine: TranscriptionEngine;
  model: EngineModelEntry;
  selected: boolean;
  cancelling: boolean;
  onPick: () => void;
  onDownload: () => void;
  onDelete: () => void;
  onCancel: () => void;
}

function EngineModelCard({ engine, model: m, selected, cancelling, ...on }: CardProps) {
  const { catalogue } = engine;
  const progress = downloadProgressOf(m.status);
  // An engine followed by its events shows a cancellation as under way until its event says the end.
  const held = engine.tracking === 'events' && cancelling;
  const badge = catalogue.badge?.(m.name) ?? null;
  const details = catalogue.details?.(m);
  const name = catalogue.displayName(m.name);
  return (
    <ModelCard
      name={name}
      selected={selected}
      available={isAvailable(m.status)}
      onPick={on.onPick}
      header={
        <div className="flex items-start justify-between gap-3">
          <div className="min-w-0">
            <p className="font-medium">
              <span aria-hidden="true">{catalogue.icon(m)}</span> {name}
              {m.name === catalogue.recommended && (
                <span className="ml-2 rounded bg-primary/10 px-1.5 py-0.5 text-xs text-primary">Recommended</span>
              )}
              {badge && <span className={BADGE_TONES[badge.tone]}>{badge.label}</span>}
              {selected && isAvailable(m.status) && <span className="ml-2 text-primary">✓</span>}
            </p>
            <p className="text-sm text-muted-foreground">{catalogue.tagline(m)}</p>
            {details !== undefined && <p className="text-xs text-muted-foreground">{details}</p>}
          </div>
          {!held && progress === null && (
            <CardActions status={m.status} onDownload={on.onDownload} onDelete={on.onDelete} />
          )}
        </div>
      }
    >
      {(progress !== null || held) && (
        <ProgressBlock progress={progress ?? 0} cancelling={cancelling} sizeMb={m.size_mb} onCancel={on.onCancel} />
      )}
    </ModelCard>
  );
}

export function ModelManager(props: ModelManagerProps) {
  const { engine, selectedModel, onModelSelect, autoSave = false, onAvailableCount } = props;
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const manager = useEngineModels(engine, { selectedModel, onModelSelect, autoSave });
  const { models, loading, loadError, cancelling } = manager;

  const availableCount = manager.countShown ? models.filter((m) => isAvailable(m.status)).length : null;
  useEffect(() => {
    if (availableCount !== null) onAvailableCount?.(availableCount);
  }, [availableCount, onAvailableCount]);

  if (loading) return <SkeletonCards count={engine.catalogue.placeholders} />;
  if (loadError !== null) return <LoadError text={loadError} />;

  const { primary, advanced } = engine.catalogue.arrange(models);
  const card = (m: EngineModelEntry) => (
    <EngineModelCard
      key={m.name}
      engine={engine}
      model={m}
      selected={m.name === selectedModel}
      cancelling={cancelling.has(m.name)}
      onPick={() => manager.pick(m.name)}
      onDownload={() => void manager.startDownload(m.name)}
      onDelete={() => void manager.remove(m.name)}
      onCancel={() => void manager.cancel(m.name)}
    />
  );

  return (
    <div className="flex flex-col gap-2">
      {primary.map(card)}
      {advanced.length > 0 && (
        <div className="flex flex-col gap-2">
          <button
            type="button"
            aria-expanded={advancedOpen}
            className="self-start text-sm font-medium"
            onClick={() => setAdvancedOpen((o) => !o)}
          >
            Advanced Models
          </button>
          {advancedOpen && advanced.map(card)}
        </div>
      )}
      {selectedModel && <p className="text-sm text-muted-foreground">Using {selectedModel} for transcription</p>}
    </div>
  );
}
