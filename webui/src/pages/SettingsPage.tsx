// The settings page: seven tabs, chosen by the `tab` query value at mount. Only the shown tab's body
// exists, so leaving a tab ends its timers and subscriptions.
import * as Tabs from '@radix-ui/react-tabs';
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { GeneralSettings } from '@/components/settings/GeneralSettings';
import { TranscriptSettings } from '@/components/transcription/TranscriptSettings';
import { CrmConnectorPanel } from '@/components/crm/CrmConnectorPanel';
import { useConfig } from '@/contexts/ConfigContext';
import { useMediaQuery } from '@/hooks/useMediaQuery';
import { cn } from '@/lib/utils';
import { StudioHeader } from '@/pages/StudioHeader';
import { configService } from '@/services/configService';
import { ModelsPanel } from './settings/ModelsPanel';
import { BetaFeaturesTab } from './settings/BetaFeaturesTab';
import { RecordingSettings } from './settings/RecordingSettings';
import { SummarySettings } from './settings/SummarySettings';
import { DEFAULT_SETTINGS_TAB, SETTINGS_TABS, tabInfo, tabOfQuery, type SettingsTabValue } from './settings/tabs';
import { usePageTitle } from '@/hooks/usePageTitle';

export const WIDE_WINDOW_QUERY = '(min-width: 1024px)';

function TranscriptionTab() {
  const { transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  return <TranscriptSettings transcriptModelConfig={transcriptModelConfig} setTranscriptModelConfig={setTranscriptModelConfig} />;
}

function TabBody({ tab }: { tab: SettingsTabValue }) {
  switch (tab) {
    case 'models':
      return <ModelsPanel />;
    case 'general':
      return <GeneralSettings />;
    case 'recording':
      return <RecordingSettings />;
    case 'Transcriptionmodels':
      return <TranscriptionTab />;
    case 'summaryModels':
      return <SummarySettings />;
    case 'beta':
      return <BetaFeaturesTab />;
    case 'crm':
      return <CrmConnectorPanel />;
  }
}

export function SettingsPage() {
  usePageTitle('Settings');
  const [searchParams] = useSearchParams();
  const [selected, setSelected] = useState<SettingsTabValue>(DEFAULT_SETTINGS_TAB);
  const wide = useMediaQuery(WIDE_WINDOW_QUERY);
  const { setTranscriptModelConfig } = useConfig();
  const queryTab = searchParams.get('tab');

  useEffect(() => {
    const named = tabOfQuery(queryTab);
    if (named) setSelected(named);
    // The query is read once, when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    let live = true;
    configService
      .getTranscriptConfig()
      .then((record) => {
        if (!live || !record) return;
        console.log('Loaded saved transcript config:', record);
        setTranscriptModelConfig({
          provider: record.provider || 'localWhisper',
          model: record.model || 'large-v3',
          apiKey: record.apiKey || null,
        });
      })
      .catch((e: unknown) => console.error('Failed to load transcript config:', e));
    return () => {
      live = false;
    };
  }, [setTranscriptModelConfig]);

  const info = tabInfo(selected);
  const orientation = wide ? 'vertical' : 'horizontal';

  return (
    <div className="flex h-full flex-col overflow-y-auto">
      <StudioHeader crumb="Preferences" title="Settings" subtitle="Your workflow, your controls." />
      <Tabs.Root
        value={selected}
        onValueChange={(v) => setSelected(tabOfQuery(v) ?? DEFAULT_SETTINGS_TAB)}
        orientation={orientation}
        className={cn('flex flex-1 gap-6 px-8 py-6', wide ? 'flex-row' : 'flex-col')}
      >
        <aside className={cn('shrink-0', wide && 'w-52')}>
          <p className="qv-label mb-2 text-xs uppercase tracking-wide text-muted-foreground">Workspace controls</p>
          <Tabs.List
            aria-label="Settings categories"
            data-orientation={orientation}
            className={cn('flex gap-1', wide ? 'flex-col' : 'flex-row flex-wrap')}
          >
            {SETTINGS_TABS.map((tab) => (
              <Tabs.Trigger
                key={tab.value}
                value={tab.value}
                className={cn(
                  'rounded-md px-3 py-2 text-left text-sm hover:bg-accent',
                  'data-[state=active]:bg-accent data-[state=active]:font-semibold',
                )}
              >
                {tab.label}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
        </aside>
        <div className="min-w-0 flex-1">
          <h2 className="text-xl font-semibold">{info.label}</h2>
          <p className="text-muted-foreground">{info.intro}</p>
          {SETTINGS_TABS.map((tab) => (
            <Tabs.Content key={tab.value} value={tab.value} className="mt-6 focus:outline-none">
              <TabBody tab={tab.value} />
            </Tabs.Content>
          ))}
        </div>
      </Tabs.Root>
    </div>
  );
}
