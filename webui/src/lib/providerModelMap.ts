// The page's memory of the last summary model used with each provider (model names only, never
// keys). An unreadable or missing entry reads as an empty map.
export const PROVIDER_MODEL_MAP_KEY = 'providerModelMap';

export type ProviderModelMap = Record<string, string>;

export function readProviderModelMap(): ProviderModelMap {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(PROVIDER_MODEL_MAP_KEY) ?? '{}');
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
    const map: ProviderModelMap = {};
    for (const [provider, model] of Object.entries(parsed)) if (typeof model === 'string') map[provider] = model;
    return map;
  } catch {
    return {};
  }
}

export function writeProviderModelMap(map: ProviderModelMap): void {
  try {
    window.localStorage.setItem(PROVIDER_MODEL_MAP_KEY, JSON.stringify(map));
  } catch (error) {
    console.warn(`Failed to store ${PROVIDER_MODEL_MAP_KEY}:`, error);
  }
}

export function rememberProviderModel(provider: string, model: string): void {
  writeProviderModelMap({ ...readProviderModelMap(), [provider]: model });
}
