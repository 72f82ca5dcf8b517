// Feature flags the user can switch on the settings page, stored as one JSON map over the defaults.

export type BetaFeatureKey = 'importAndRetranscribe';
export type BetaFeatures = Record<BetaFeatureKey, boolean>;

export const BETA_FEATURES_KEY = 'betaFeatures';

export const DEFAULT_BETA_FEATURES: BetaFeatures = { importAndRetranscribe: true };

export const BETA_FEATURE_INFO: Record<BetaFeatureKey, { label: string; description: string }> = {
  importAndRetranscribe: {
    label: 'Import Audio & Retranscribe',
    description:
      'Import audio files to transcribe or retranscribe existing meetings with different language settings.',
  },
};

export function loadBetaFeatures(): BetaFeatures {
  let stored: string | null;
  try {
    stored = window.localStorage.getItem(BETA_FEATURES_KEY);
  } catch {
    return { ...DEFAULT_BETA_FEATURES };
  }
  if (!stored) return { ...DEFAULT_BETA_FEATURES };
  try {
    const parsed: unknown = JSON.parse(stored);
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new Error('not an object');
    const flags = { ...DEFAULT_BETA_FEATURES };
    for (const key of Object.keys(DEFAULT_BETA_FEATURES) as BetaFeatureKey[]) {
      const value = (parsed as Record<string, unknown>)[key];
      if (typeof value === 'boolean') flags[key] = value;
    }
    return flags;
  } catch (error) {
    console.error('[BetaFeatures] Failed to load from localStorage:', error);
    return { ...DEFAULT_BETA_FEATURES };
  }
}

export function saveBetaFeatures(flags: BetaFeatures): void {
  try {
    window.localStorage.setItem(BETA_FEATURES_KEY, JSON.stringify(flags));
  } catch (error) {
    console.error('[BetaFeatures] Failed to save to localStorage:', error);
  }
}
