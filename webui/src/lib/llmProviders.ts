// The summary (LLM) providers the page knows, in one list that every provider list of the page reads:
// each one's id (as the core's settings store it), the labels it is shown by, whether it runs in the
// cloud on a key of its own, and the model names offered for it before any list has been fetched.
// A new provider is one entry here.

export interface LLMProviderEntry {
  readonly id: string;
  // The name in the summary model settings.
  readonly label: string;
  // The name in the home page's quick model choice, and its place there; none: not offered there.
  readonly quickLabel?: string;
  readonly quickOrder?: number;
  // A cloud service that takes a key of its own, kept with the other provider keys.
  readonly keyed: boolean;
  // The configuration context's model names for the provider (Ollama's come from its server).
  readonly presetModels: readonly string[];
}

export const LLM_PROVIDERS = [
  {
    id: 'builtin-ai',
    label: 'Built-in AI (Offline, No API needed)',
    quickLabel: 'Built-in AI',
    quickOrder: 0,
    keyed: false,
    presetModels: [],
  },
  {
    id: 'claude',
    label: 'Claude',
    quickLabel: 'Claude',
    quickOrder: 1,
    keyed: true,
    presetModels: ['claude-3-5-sonnet-latest'],
  },
  { id: 'custom-openai', label: 'Custom Server (OpenAI)', keyed: false, presetModels: [] },
  {
    id: 'groq',
    label: 'Groq',
    quickLabel: 'Groq',
    quickOrder: 2,
    keyed: true,
    presetModels: ['llama-3.3-70b-versatile'],
  },
  { id: 'ollama', label: 'Ollama', quickLabel: 'Ollama', quickOrder: 3, keyed: false, presetModels: [] },
  {
    id: 'openai',
    label: 'OpenAI',
    quickLabel: 'OpenAI',
    quickOrder: 5,
    keyed: true,
    presetModels: ['gpt-4', 'gpt-4-turbo', 'gpt-3.5-turbo'],
  },
  { id: 'openrouter', label: 'OpenRouter', quickLabel: 'OpenRouter', quickOrder: 4, keyed: true, presetModels: [] },
] as const satisfies readonly LLMProviderEntry[];

export type LLMProviderId = (typeof LLM_PROVIDERS)[number]['id'];

type KeyedEntry = Extract<(typeof LLM_PROVIDERS)[number], { keyed: true }>;
export type KeyedProviderId = KeyedEntry['id'];

const isKeyedEntry = (p: (typeof LLM_PROVIDERS)[number]): p is KeyedEntry => p.keyed;

// The providers with a key of their own, in the list's order.
export const KEYED_PROVIDERS: readonly KeyedProviderId[] = LLM_PROVIDERS.filter(isKeyedEntry).map((p) => p.id);

export const isKeyedProvider = (provider: string): provider is KeyedProviderId =>
  (KEYED_PROVIDERS as readonly string[]).includes(provider);

// The providers of the home page's quick choice, in their order there.
export const QUICK_PROVIDERS: readonly { value: string; label: string }[] = LLM_PROVIDERS.flatMap((p) =>
  'quickLabel' in p ? [{ value: p.id, label: p.quickLabel, order: p.quickOrder }] : [],
)
  .sort((a, b) => a.order - b.order)
  .map(({ value, label }) => ({ value, label }));
