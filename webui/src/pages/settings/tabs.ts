// The settings page's tabs in display order: the `tab` query value (matched case-sensitively),
// the label and the line shown under it.
export interface SettingsTab {
  value: SettingsTabValue;
  label: string;
  intro: string;
}

export type SettingsTabValue =
  | 'models'
  | 'general'
  | 'recording'
  | 'Transcriptionmodels'
  | 'summaryModels'
  | 'beta'
  | 'crm';

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { value: 'models', label: 'Models', intro: 'Manage the models that turn conversations into transcripts and notes.' },
  { value: 'general', label: 'General', intro: 'Set the small details that make Quorvantelix feel like your own workspace.' },
  { value: 'recording', label: 'Recordings', intro: 'Choose your audio sources and where your recordings are stored.' },
  {
    value: 'Transcriptionmodels',
    label: 'Transcription',
    intro: 'Choose how speech is recognised, and the model used to transcribe it.',
  },
  {
    value: 'summaryModels',
    label: 'Summary',
    intro: 'Choose the AI model and connection used to prepare your meeting notes.',
  },
  { value: 'beta', label: 'Beta', intro: 'Explore optional features that are still being refined.' },
  {
    value: 'crm',
    label: 'Talvoric',
    intro: 'Connect your CRM and review publication preferences. Sharing remains an explicit step.',
  },
];

export const DEFAULT_SETTINGS_TAB: SettingsTabValue = 'general';

// The tab a `tab` query value names, or null when it names none (the comparison keeps case).
export function tabOfQuery(value: string | null): SettingsTabValue | null {
  return SETTINGS_TABS.find((t) => t.value === value)?.value ?? null;
}

export function tabInfo(value: SettingsTabValue): SettingsTab {
  return SETTINGS_TABS.find((t) => t.value === value) ?? SETTINGS_TABS.find((t) => t.value === DEFAULT_SETTINGS_TAB)!;
}
