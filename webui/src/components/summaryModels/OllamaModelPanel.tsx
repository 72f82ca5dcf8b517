// What the settings show for Ollama: the optional custom endpoint with its fetch button, the list of
// installed models with a search, the not-installed view and the recommended pull.
import { AlertCircle, Check, ChevronDown, ChevronRight, Download, Loader2, X } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { cn } from '@/lib/utils';
import { openOllamaDownloadPage, RECOMMENDED_OLLAMA_MODEL, type OllamaModelsState } from './useOllamaModels';

function Alert({ children, tone = 'info' }: { children: React.ReactNode; tone?: 'info' | 'error' }) {
  return (
    <div
      role="alert"
      className={cn(
        'flex items-start gap-2 rounded-md border p-3 text-sm',
        tone === 'error' ? 'border-red-300 bg-red-50 text-red-800' : 'border-sky-300 bg-sky-50 text-sky-900',
      )}
    >
      <AlertCircle className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
      <div>{children}</div>
    </div>
  );
}

function Bar({ percent }: { percent: number }) {
  return (
    <div className="h-1.5 w-full rounded bg-muted">
      <div className="h-1.5 rounded bg-primary" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
    </div>
  );
}

export function OllamaModelPanel({
  ollama,
  model,
  onSelect,
}: {
  ollama: OllamaModelsState;
  model: string;
  onSelect: (model: string) => void;
}) {
  const [endpointChoice, setEndpointChoice] = useState<boolean | null>(null);
  const [search, setSearch] = useState('');
  const { models, endpointChanged, fetching, error, notInstalled } = ollama;
  // Until the user opens or closes it, the endpoint part opens by itself whenever a hint below says to
  // click "Fetch Models", which lives in it.
  const endpointOpen = endpointChoice ?? (!fetching && (models.length === 0 || endpointChanged));
  const needle = search.trim().toLowerCase();
  const shown = needle
    ? models.filter(
        (m) =>
          m.name.toLowerCase().includes(needle) ||
          String(m.size ?? '').toLowerCase().includes(needle) ||
          (m.name === model && 'loaded'.includes(needle)),
      )
    : models;
  const recommendedPulling = ollama.isPulling(RECOMMENDED_OLLAMA_MODEL);
  const recommendedPercent = ollama.progressOf(RECOMMENDED_OLLAMA_MODEL);

  return (
    <div className="space-y-3" data-testid="ollama-panel">
      <Button type="button" variant="ghost" size="sm" aria-expanded={endpointOpen} onClick={() => setEndpointChoice(!endpointOpen)}>
        {endpointOpen ? <ChevronDown className="size-4" aria-hidden="true" /> : <ChevronRight className="size-4" aria-hidden="true" />}
        Custom Endpoint (optional)
      </Button>
      {endpointOpen && (
        <div className="space-y-1">
          <p className="text-xs text-muted-foreground">
            Leave empty to use the local Ollama server, or enter the address of a custom server (usually on port
            11434).
          </p>
          <div className="flex gap-2">
            <div className="relative flex-1">
              <Input
                aria-label="Ollama endpoint"
                placeholder="http://localhost:11434"
                value={ollama.endpoint}
                aria-invalid={ollama.validity === 'invalid'}
                data-validity={ollama.validity}
                className={cn(ollama.validity === 'invalid' && 'border-red-500')}
                onChange={(e) => ollama.editEndpoint(e.target.value)}
              />
              {ollama.validity === 'valid' && (
                <Check className="absolute right-2 top-3 size-4 text-emerald-600" aria-label="Valid endpoint" />
              )}
              {ollama.validity === 'invalid' && (
                <X className="absolute right-2 top-3 size-4 text-destructive" aria-label="Invalid endpoint" />
              )}
            </div>
            <Button type="button" variant="outline" disabled={fetching} onClick={() => void ollama.fetchModels(false)}>
              {fetching ? 'Fetching...' : 'Fetch Models'}
            </Button>
          </div>
        </div>
      )}
      {endpointChanged && !error && (
        <Alert>
          Endpoint changed. Please click &quot;Fetch Models&quot; to load models from the new endpoint before saving.
        </Alert>
      )}
      {error && !notInstalled && <Alert tone="error">{error}</Alert>}

      <div className="space-y-2">
        <div className="flex items-baseline justify-between gap-2">
          <h4 className="font-semibold">Available Ollama Models</h4>
          {models.length > 0 && ollama.lastFetched !== '' && (
            <span className="truncate text-xs text-muted-foreground">Using: {ollama.lastFetched}</span>
          )}
        </div>
        {models.length > 0 && (
          <Input placeholder="Search models..." value={search} onChange={(e) => setSearch(e.target.value)} />
        )}
        {fetching ? (
          <p className="text-sm text-muted-foreground">Loading models...</p>
        ) : models.length === 0 ? (
          notInstalled ? (
            <div className="space-y-2">
              <Alert tone="error">
                Ollama is not installed or not running. Please download and install Ollama to use local models.
              </Alert>
              <Button type="button" onClick={openOllamaDownloadPage}>
                <Download className="size-4" aria-hidden="true" />
                Download Ollama
              </Button>
              <p className="text-xs text-muted-foreground">
                After installing Ollama, restart this application and click &quot;Fetch Models&quot; to continue.
              </p>
            </div>
          ) : (
            <div className="space-y-2">
              <Alert>
                {endpointChanged
                  ? 'Endpoint changed. Click "Fetch Models" to load models from the new endpoint.'
                  : 'No models found. Download a recommended model or click "Fetch Models" to load available Ollama models.'}
              </Alert>
              {!endpointChanged && (
                <div className="space-y-1">
                  <Button
                    type="button"
                    variant="outline"
                    disabled={recommendedPulling}
                    onClick={() => void ollama.pull(RECOMMENDED_OLLAMA_MODEL)}
                  >
                    {recommendedPulling && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
                    {recommendedPulling
                      ? `Downloading ${RECOMMENDED_OLLAMA_MODEL}...`
                      : `Download ${RECOMMENDED_OLLAMA_MODEL} (Recommended, ~800MB)`}
                  </Button>
                  {recommendedPulling && recommendedPercent !== undefined && (
                    <div className="space-y-1 text-sm">
                      <div className="flex justify-between">
                        <span>Downloading {RECOMMENDED_OLLAMA_MODEL}</span>
                        <span>{Math.round(recommendedPercent)}%</span>
                      </div>
                      <Bar percent={recommendedPercent} />
                    </div>
                  )}
                </div>
              )}
            </div>
          )
        ) : endpointChanged ? null : shown.length === 0 ? (
          <Alert>No models found matching &quot;{search}&quot;. Try a different search term.</Alert>
        ) : (
          <ul className="space-y-1" aria-label="Ollama models">
            {shown.map((m) => {
              const pulling = ollama.isPulling(m.name);
              const percent = ollama.progressOf(m.name) ?? 0;
              return (
                <li
                  key={m.id || m.name}
                  data-model={m.name}
                  aria-selected={m.name === model}
                  aria-disabled={pulling}
                  className={cn(
                    'rounded-md border p-2 text-sm',
                    pulling ? 'cursor-not-allowed opacity-80' : 'cursor-pointer hover:bg-accent',
                    m.name === model && 'border-primary',
                  )}
                  onClick={() => {
                    if (!pulling) onSelect(m.name);
                  }}
                >
                  <span className="font-bold">{m.name}</span> with a size of {m.size}
                  {pulling && (
                    <div className="mt-1 space-y-1">
                      <div className="flex justify-between text-xs">
                        <span>Downloading...</span>
                        <span>{Math.round(percent)}%</span>
                      </div>
                      <Bar percent={percent} />
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}
