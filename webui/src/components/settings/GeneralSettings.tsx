// The General settings tab (also the home page's preferences dialog): notifications, live
// translation with speech recognition and spoken output, names and terms, appearance, the user's
// own speaker label, the storage folders and usage analytics.
import { useEffect, useRef, useState } from 'react';
import { AnalyticsConsentSection } from '@/components/analytics/AnalyticsConsentSection';
import { AppearanceControl } from '@/components/appearance';
import { closingWindowText } from '@/components/layout/CloseWithoutTray';
import { engineLabel } from '@/components/recording/RecognitionChooser';
import { TranslationNeeds } from '@/components/translation/TranslationNeeds';
import { Button } from '@/components/ui/button';
import { useConfig } from '@/contexts/ConfigContext';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { useTranslation } from '@/contexts/TranslationContext';
import Analytics from '@/lib/analytics';
import { SPEAKER_DISPLAY_NAME_KEY, setSpeakerDisplayName } from '@/lib/speakers';
import {
  LANGUAGE_NAMES,
  MY_LANGUAGES,
  THEIR_LANGUAGES,
  turnTranslationOff,
  type TranslationSettings,
} from '@/lib/translation';
import { appService } from '@/services/appService';
import { audioSettingsService } from '@/services/audioSettingsService';
import type { NotificationSettings } from '@/services/configService';
import { errorText, SpeechRecognitionPanel } from './SpeechRecognitionPanel';
import { SpokenTranslationSection } from './SpokenTranslationSection';
import { macOrLinux } from '@/lib/platform';

function Card({ title, description, children }: { title: string; description: string; children: React.ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-3 rounded-xl border bg-card p-5 text-sm">
      <div>
        <h3 className="text-base font-semibold">{title}</h3>
        <p className="text-muted-foreground">{description}</p>
      </div>
      {children}
    </section>
  );
}

type Prefs = { show_recording_started?: boolean; show_recording_stopped?: boolean; [k: string]: unknown };
const prefsOf = (s: NotificationSettings): Prefs => (s.notification_preferences as Prefs | undefined) ?? {};

function readStoredName(): string {
  try {
    return window.localStorage.getItem(SPEAKER_DISPLAY_NAME_KEY) ?? '';
  } catch {
    return '';
  }
}

function LanguageSelect({ label, hint, value, codes, disabled, onChange }: {
  label: string;
  hint: string;
  value: string;
  codes: string[];
  disabled: boolean;
  onChange: (code: string) => void;
}) {
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">{label}</span>
      <select
        aria-label={label}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        className="rounded-md border bg-background px-2 py-1.5"
      >
        {codes.map((code) => (
          <option key={code} value={code}>
            {LANGUAGE_NAMES[code]}
          </option>
        ))}
      </select>
      <span className="text-xs text-muted-foreground">{hint}</span>
    </label>
  );
}

export function GeneralSettings() {
  const config = useConfig();
  const recording = useRecordingState();
  const { settings, updateSettings } = useTranslation();
  const { notificationSettings, isLoadingPreferences, loadPreferences, updateNotificationSettings } = config;

  const [loadAsked, setLoadAsked] = useState(false);
  const [notificationsOn, setNotificationsOn] = useState<boolean | null>(null);
  const lastSaved = useRef<boolean | null>(null);
  const viewedSent = useRef(false);
  const saveLock = useRef(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [offNote, setOffNote] = useState<string | null>(null);
  const [vocabulary, setVocabulary] = useState(settings.vocabulary);
  const [speakerName, setSpeakerName] = useState(readStoredName);
  // Whether the desktop shows a tray: what closing the window does depends on it.
  const [trayShown, setTrayShown] = useState<boolean | null>(null);
  useEffect(() => {
    if (!appService.isWindowShell()) return undefined;
    let live = true;
    appService.trayHostPresent().then(
      (shown) => live && setTrayShown(shown),
      (error: unknown) => console.warn('[GeneralSettings] could not learn whether a tray is shown:', error),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    loadPreferences().finally(() => setLoadAsked(true));
  }, [loadPreferences]);
  const loadEnded = loadAsked && !isLoadingPreferences;

  // The first value shown is the one loaded; it is never saved back.
  useEffect(() => {
    if (notificationsOn !== null) return;
    if (notificationSettings) {
      const p = prefsOf(notificationSettings);
      const on = !!p.show_recording_started && !!p.show_recording_stopped;
      lastSaved.current = on;
      setNotificationsOn(on);
    } else if (loadEnded) {
      lastSaved.current = true;
      setNotificationsOn(true);
    }
  }, [notificationSettings, loadEnded, notificationsOn]);

  useEffect(() => {
    if (viewedSent.current) return;
    let enabled: string | null = null;
    if (notificationSettings) enabled = prefsOf(notificationSettings).show_recording_started ? 'true' : 'false';
    else if (loadEnded) enabled = 'false';
    if (enabled === null) return;
    viewedSent.current = true;
    void Analytics.track('preferences_viewed', { notifications_enabled: enabled });
  }, [notificationSettings, loadEnded]);

  useEffect(() => setVocabulary(settings.vocabulary), [settings.vocabulary]);

  const toggleNotifications = async (on: boolean) => {
    setNotificationsOn(on);
    if (on === lastSaved.current || !notificationSettings) return;
    console.log('Updating notification settings to:', on);
    try {
      await updateNotificationSettings({
        ...notificationSettings,
        notification_preferences: { ...prefsOf(notificationSettings), show_recording_started: on, show_recording_stopped: on },
      });
      lastSaved.current = on;
      console.log('Successfully updated notification settings to:', on);
      void Analytics.track('notification_settings_changed', { notifications_enabled: on ? 'true' : 'false' });
    } catch (e) {
      console.error('Failed to update notification settings:', e);
    }
  };

  // One save of the Live Translation card (or its recognition panel) at a time.
  const saveTranslation = async (changes: Partial<TranslationSettings>): Promise<boolean> => {
    if (saveLock.current) return false;
    saveLock.current = true;
    setSaving(true);
    setSaveError(null);
    try {
      await updateSettings(changes);
      return true;
    } catch (e) {
      setSaveError(errorText(e));
      return false;
    } finally {
      saveLock.current = false;
      setSaving(false);
    }
  };

  // Off also turns the original voices on, or says why they stay off.
  const switchTranslation = async (on: boolean) => {
    if (on) {
      setOffNote(null);
      await saveTranslation({ enabled: true, original_audio_when_disabled: false });
      return;
    }
    if (saveLock.current) return;
    saveLock.current = true;
    setSaving(true);
    setSaveError(null);
    try {
      setOffNote(await turnTranslationOff(updateSettings));
    } catch (e) {
      setSaveError(errorText(e));
    } finally {
      saveLock.current = false;
      setSaving(false);
    }
  };

  if ((isLoadingPreferences && !notificationSettings && !config.storageLocations) || notificationsOn === null) {
    return <p className="text-sm text-muted-foreground">Loading Preferences...</p>;
  }

  const captureLocked = recording.isRecording || recording.isStartingRecording || recording.isStopping;
  const { provider, model } = config.transcriptModelConfig;

  return (
    <div className="flex flex-col gap-5">
      <Card title="Notifications" description="Enable or disable notifications of start and end of meeting">
        <label className="flex items-center justify-between gap-4">
          <span>Meeting notifications</span>
          <input
            type="checkbox"
            role="switch"
            checked={notificationsOn}
            onChange={(e) => void toggleNotifications(e.target.checked)}
          />
        </label>
      </Card>

      <Card
        title="Live Translation"
        description="Live translated subtitles use a local model. Cloud summaries and CRM sharing are separate, optional settings."
      >
        <label className="flex items-center justify-between gap-4">
          <span>Live Translation</span>
          <input
            type="checkbox"
            role="switch"
            aria-label="Live Translation"
            checked={settings.enabled}
            disabled={saving}
            onChange={(e) => void switchTranslation(e.target.checked)}
          />
        </label>
        {settings.enabled && (
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
            <LanguageSelect
              label="I speak / Je parle"
              hint="Language spoken into my microphone. / Langue de mon microphone."
              value={settings.my_lang}
              codes={MY_LANGUAGES}
              disabled={saving}
              onChange={(my_lang) => void saveTranslation({ my_lang })}
            />
            <LanguageSelect
              label="They speak / Ils parlent"
              hint="Language spoken by the other participants. / Langue des autres participants."
              value={settings.target_lang}
              codes={THEIR_LANGUAGES}
              disabled={saving}
              onChange={(target_lang) => void saveTranslation({ target_lang })}
            />
          </div>
        )}
        <SpeechRecognitionPanel
          settings={settings}
          captureLocked={captureLocked}
          saving={saving}
          onSave={saveTranslation}
          standardLabel={engineLabel(provider, model)}
        />
        <p className="text-xs text-muted-foreground">
          Choose what each side hears using Translations in the recording header. Switching translations off uses original
          voices. / Choisissez les langues entendues dans l’en-tête de l’enregistrement ; désactiver la traduction rétablit
          les voix originales.
        </p>
        {saveError !== null && (
          <p role="alert" className="text-destructive">
            {`Could not save translation settings. / Réglages non enregistrés. ${saveError}`}
          </p>
        )}
        <TranslationNeeds settings={settings} />
        {offNote !== null && !settings.enabled && <p className="text-sm text-muted-foreground">{offNote}</p>}
        {settings.enabled && <SpokenTranslationSection settings={settings} />}
      </Card>

      <Card
        title="Names & terms"
        description="Add names, companies and specialist terms, separated by commas, to guide transcription and translation. Always review important names and numbers."
      >
        <textarea
          aria-label="Names and specialist terms"
          placeholder="Claire Dubois, Northwind Labs, pharmacovigilance, KPI"
          value={vocabulary}
          onChange={(e) => setVocabulary(e.target.value)}
          onBlur={() => {
            if (vocabulary !== settings.vocabulary) void saveTranslation({ vocabulary });
          }}
          rows={3}
          className="rounded-md border bg-background px-2 py-1.5"
        />
      </Card>

      <Card
        title="Appearance"
        description={macOrLinux('Follow macOS, or force light / dark.', 'Follow the system, or force light / dark.')}
      >
        <AppearanceControl />
      </Card>

      <Card
        title="Your name in transcripts"
        description="Segments spoken into your microphone use this label. Review speaker labels in the transcript and click a label to rename it when available."
      >
        <input
          aria-label="Your name in transcripts"
          placeholder="Me"
          value={speakerName}
          onChange={(e) => {
            setSpeakerName(e.target.value);
            setSpeakerDisplayName(e.target.value);
          }}
          className="rounded-md border bg-background px-2 py-1.5"
        />
      </Card>

      <Card title="Data Storage Locations" description="View and access where Quorvantelix stores your data">
        <div className="flex items-center justify-between gap-3 rounded-md border p-3">
          <div className="min-w-0">
            <p className="font-medium">Meeting Recordings</p>
            <p className="truncate text-xs text-muted-foreground">{config.storageLocations?.recordings ?? 'Loading...'}</p>
          </div>
          <Button
            variant="outline"
            size="sm"
            onClick={() =>
              audioSettingsService.openRecordingsFolder().then(
                () => void Analytics.track('storage_folder_opened', { folder_type: 'recordings' }),
                (e: unknown) => console.error('Failed to open recordings folder:', e),
              )
            }
          >
            Open Folder
          </Button>
        </div>
        <p className="text-xs text-muted-foreground">
          <strong>Note:</strong> Database and models are stored together in your application data directory for unified
          management.
        </p>
      </Card>

      <AnalyticsConsentSection />

      {appService.isWindowShell() && (
        <Card
          title="Quit"
          description={closingWindowText(trayShown)}
        >
          <div>
            <Button
              variant="outline"
              onClick={() => void appService.quit().catch((error: unknown) => console.error('Failed to quit:', error))}
            >
              Quit Quorvantelix
            </Button>
          </div>
        </Card>
      )}
    </div>
  );
}
