// The Ollama side of the summary model settings: the endpoint being edited and its validity mark,
// the models of the last fetch (cached per endpoint), the error and not-installed state, the
// automatic fetch when Ollama is chosen, and the recommended pull.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { useOllamaDownload } from '@/contexts/OllamaDownloadContext';
import { isOllamaConnectionError } from '@/lib/ollama';
import { OLLAMA_DOWNLOAD_PAGE, summaryModelService, type OllamaListedModel } from '@/services/summaryModelService';

export const RECOMMENDED_OLLAMA_MODEL = 'gemma3:1b';
export const INVALID_ENDPOINT_TEXT = 'Invalid Ollama endpoint URL. Must start with http:// or https://';

export type EndpointValidity = 'none' | 'valid' | 'invalid';

// Empty is valid (the local server); anything else must be an http or https URL.
export function isValidOllamaEndpoint(text: string): boolean {
  if (text.trim() === '') return true;
  try {
    const url = new URL(text.trim());
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

export function openOllamaDownloadPage(): void {
  summaryModelService
    .openExternalUrl(OLLAMA_DOWNLOAD_PAGE)
    .catch((error: unknown) => console.error('Failed to open the Ollama download page:', error));
}

export function useOllamaModels({
  active,
  configEndpoint,
  silentAutoFetch,
}: {
  active: boolean;
  configEndpoint: string | null | undefined;
  silentAutoFetch: boolean;
}) {
  const initial = (configEndpoint ?? '').trim();
  const [endpoint, setEndpoint] = useState(configEndpoint ?? '');
  const [lastFetched, setLastFetched] = useState(initial);
  const [validity, setValidity] = useState<EndpointValidity>('none');
  const [models, setModels] = useState<OllamaListedModel[]>([]);
  const [error, setError] = useState('');
  const [notInstalled, setNotInstalled] = useState(false);
  const [fetching, setFetching] = useState(false);
  const loaded = useRef(false);
  const cache = useRef(new Map<string, OllamaListedModel[]>());
  const pulling = useRef(new Set<string>());
  const [pullsInFlight, setPullsInFlight] = useState<ReadonlySet<string>>(() => new Set());
  const endpointRef = useRef(endpoint);
  endpointRef.current = endpoint;
  const tracker = useOllamaDownload();

  const trimmed = endpoint.trim();
  const endpointChanged = trimmed !== lastFetched;

  const fetchModels = useCallback(async (silent: boolean) => {
    const target = endpointRef.current.trim();
    if (target !== '' && !isValidOllamaEndpoint(target)) {
      setError(INVALID_ENDPOINT_TEXT);
      if (!silent) toast.error(INVALID_ENDPOINT_TEXT);
      return;
    }
    setFetching(true);
    try {
      const list = await summaryModelService.getOllamaModels(target || null);
      const entries = Array.isArray(list) ? list : [];
      cache.current.set(target, entries);
      setModels(entries);
      setLastFetched(target);
      setNotInstalled(false);
      setError('');
    } catch (reason) {
      const text = (typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : '') ||
        'Failed to load Ollama models';
      setError(text);
      setNotInstalled(isOllamaConnectionError(text));
      if (!silent) toast.error(text);
    } finally {
      setFetching(false);
    }
  }, []);

  // The field follows the configuration's endpoint.
  useEffect(() => {
    setEndpoint(configEndpoint ?? '');
  }, [configEndpoint]);

  // The validity mark settles 500 ms after the last edit.
  useEffect(() => {
    const timer = setTimeout(() => {
      const text = endpoint.trim();
      setValidity(text === '' ? 'none' : isValidOllamaEndpoint(text) ? 'valid' : 'invalid');
    }, 500);
    return () => clearTimeout(timer);
  }, [endpoint]);

  // A new endpoint shows its cached list at once, else nothing until it is fetched.
  useEffect(() => {
    if (trimmed === lastFetched) return;
    const cached = cache.current.get(trimmed);
    if (cached) {
      setModels(cached);
      setLastFetched(trimmed);
    } else {
      setModels([]);
      setError('');
      loaded.current = false;
    }
  }, [trimmed, lastFetched]);

  // Choosing Ollama fetches once; leaving it forgets the list.
  useEffect(() => {
    if (!active) {
      setModels([]);
      setError('');
      setNotInstalled(false);
      loaded.current = false;
      return;
    }
    if (loaded.current) return;
    loaded.current = true;
    void fetchModels(silentAutoFetch);
    // Only the choice of provider starts the automatic fetch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);

  // A pull that ends refreshes the list.
  const previous = useRef<ReadonlySet<string>>(tracker.downloadingModels);
  useEffect(() => {
    const before = previous.current;
    previous.current = tracker.downloadingModels;
    let finished = false;
    for (const name of before) {
      if (tracker.downloadingModels.has(name)) continue;
      console.log(`[ModelSettingsModal] Download completed for ${name}, refreshing list`);
      finished = true;
    }
    if (finished) void fetchModels(true);
  }, [tracker.downloadingModels, fetchModels]);

  const isPulling = (name: string) => tracker.isDownloading(name) || pullsInFlight.has(name);

  const pull = async (name: string) => {
    if (isPulling(name) || pulling.current.has(name)) {
      toast.info(`${name} is already downloading`, {
        description: `Progress: ${Math.round(tracker.getProgress(name) ?? 0)}%`,
      });
      return;
    }
    pulling.current.add(name);
    setPullsInFlight(new Set(pulling.current));
    try {
      await summaryModelService.pullOllamaModel(name, endpointRef.current.trim() || null);
      await fetchModels(true);
    } catch (reason) {
      console.error('Error downloading model:', reason);
      if (isOllamaConnectionError(String(reason))) {
        toast.error('Ollama is not installed', {
          description: 'Please download and install Ollama before downloading models.',
          duration: 7000,
          action: { label: 'Download', onClick: openOllamaDownloadPage },
        });
        setNotInstalled(true);
      }
    } finally {
      pulling.current.delete(name);
      setPullsInFlight(new Set(pulling.current));
    }
  };

  const editEndpoint = (text: string) => {
    setEndpoint(text);
    if (text.trim() !== lastFetched) {
      setModels([]);
      setError('');
    }
  };

  return {
    endpoint,
    editEndpoint,
    trimmedEndpoint: trimmed,
    lastFetched,
    validity,
    models,
    error,
    notInstalled,
    fetching,
    endpointChanged,
    fetchModels,
    isPulling,
    progressOf: tracker.getProgress,
    pull,
  };
}

export type OllamaModelsState = ReturnType<typeof useOllamaModels>;
