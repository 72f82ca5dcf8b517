// The Beta tab: one switch per feature flag of the configuration context.
import { Switch } from '@/components/ui/switch';
import { useConfig } from '@/contexts/ConfigContext';
import { BETA_FEATURE_INFO, type BetaFeatureKey } from '@/lib/betaFeatures';

export function BetaFeaturesTab() {
  const { betaFeatures, toggleBetaFeature } = useConfig();
  return (
    <div className="flex flex-col gap-4">
      <div role="note" className="rounded-lg border border-amber-500/50 bg-amber-500/10 p-4 text-sm">
        <p className="font-semibold">Beta Features</p>
        <p>These features are still being tested. You may encounter issues, and we appreciate your feedback.</p>
      </div>
      {(Object.keys(BETA_FEATURE_INFO) as BetaFeatureKey[]).map((key) => (
        <div key={key} className="flex items-center justify-between gap-4 rounded-lg border p-4">
          <div>
            <p className="font-medium">
              {BETA_FEATURE_INFO[key].label}{' '}
              <span className="rounded bg-accent px-1.5 py-0.5 text-xs font-semibold">BETA</span>
            </p>
            <p className="text-sm text-muted-foreground">{BETA_FEATURE_INFO[key].description}</p>
          </div>
          <Switch
            aria-label={BETA_FEATURE_INFO[key].label}
            checked={betaFeatures[key]}
            onCheckedChange={(v) => toggleBetaFeature(key, v)}
          />
        </div>
      ))}
      <p className="text-sm text-muted-foreground">
        <span className="font-semibold">Note:</span> When disabled, beta features will be hidden. Your existing meetings
        remain unaffected.
      </p>
    </div>
  );
}
