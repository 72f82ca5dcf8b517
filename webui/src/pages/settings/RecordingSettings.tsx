// The Recordings tab: whether recordings are kept and where, the recording-start reminder and the
// default devices. Every change saves at once; the switch keeps the user's value when a save fails.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { Button } from '@/components/ui/button';
import { Switch } from '@/components/ui/switch';
import { useConfig, type SelectedDevices } from '@/contexts/ConfigContext';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import Analytics from '@/lib/analytics';
import { SHOW_RECORDING_NOTIFICATION } from '@/pages/home/recordingReminder';
import { appService } from '@/services/appService';
import {
  DEFAULT_RECORDING_PREFERENCES,
  recordingPreferencesService,
  type RecordingPreferences,
} from '@/services/recordingPreferencesService';
import { DeviceSelectionSlot } from './DeviceSelectionSlot';

function Row({ title, line, children }: { title: string; line: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 rounded-lg border p-4">
      <div>
        <p className="font-medium">{title}</p>
        <p className="text-sm text-muted-foreground">{line}</p>
      </div>
      {children}
    </div>
  );
}

export function RecordingSettings() {
  const [preferences, setPreferences] = useState<RecordingPreferences>(DEFAULT_RECORDING_PREFERENCES);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [showNotification, setShowNotification] = useState(true);
  const { setSelectedDevices } = useConfig();
  const { isRecording } = useRecordingState();
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    (async () => {
      try {
        const loaded = await recordingPreferencesService.get();
        if (live.current && loaded) setPreferences(loaded);
      } catch (e) {
        console.error('Failed to load recording preferences:', e);
        try {
          const folder = await recordingPreferencesService.getDefaultFolder();
          if (live.current) setPreferences((p) => ({ ...p, save_folder: folder }));
        } catch (err) {
          console.error('Failed to get default folder path:', err);
        }
      } finally {
        if (live.current) setLoading(false);
      }
    })();
    (async () => {
      try {
        const store = await appService.openPreferencesStore();
        const shown = await store.get<boolean>(SHOW_RECORDING_NOTIFICATION);
        if (live.current) setShowNotification(shown ?? true);
      } catch (e) {
        console.error('Failed to load notification preference:', e);
      }
    })();
    return () => {
      live.current = false;
    };
  }, []);

  const save = async (next: RecordingPreferences) => {
    setSaving(true);
    try {
      await recordingPreferencesService.set(next);
      toast.success('Device preferences saved', {
        description: `Microphone: ${next.preferred_mic_device || 'Default'}, System Audio: ${next.preferred_system_device || 'Default'}`,
      });
    } catch (e) {
      console.error('Failed to save recording preferences:', e);
      toast.error('Failed to save device preferences', { description: String(e) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const onAutoSave = (enabled: boolean) => {
    const next = { ...preferences, auto_save: enabled };
    setPreferences(next);
    void save(next);
    void Analytics.track('auto_save_recording_toggled', { enabled: String(enabled) }).catch(() => undefined);
  };

  const onNotification = async (enabled: boolean) => {
    setShowNotification(enabled);
    try {
      const store = await appService.openPreferencesStore();
      await store.set(SHOW_RECORDING_NOTIFICATION, enabled);
      await store.save();
      toast.success('Preference saved');
      void Analytics.track('recording_notification_preference_changed', { enabled: String(enabled) }).catch(
        () => undefined,
      );
    } catch (e) {
      console.error('Failed to save notification preference:', e);
      toast.error('Failed to save preference');
    }
  };

  const onDeviceChange = (devices: SelectedDevices) => {
    const next = { ...preferences, preferred_mic_device: devices.micDevice, preferred_system_device: devices.systemDevice };
    setPreferences(next);
    setSelectedDevices(devices);
    void save(next);
    void Analytics.track('default_devices_changed', {
      has_preferred_microphone: String(devices.micDevice !== null && devices.micDevice !== ''),
      has_preferred_system_audio: String(devices.systemDevice !== null && devices.systemDevice !== ''),
    }).catch(() => undefined);
  };

  if (loading) return <p className="text-sm text-muted-foreground">Loading recording preferences...</p>;

  const format = preferences.file_format;
  return (
    <div className="flex flex-col gap-6">
      <section className="flex flex-col gap-3">
        <div>
          <h3 className="text-lg font-semibold">Recording Settings</h3>
          <p className="text-sm text-muted-foreground">Configure how your audio recordings are saved during meetings.</p>
        </div>
        <Row title="Save Audio Recordings" line="Automatically save audio files when recording stops">
          <Switch
            aria-label="Save Audio Recordings"
            checked={preferences.auto_save}
            disabled={saving}
            onCheckedChange={onAutoSave}
          />
        </Row>
        {preferences.auto_save ? (
          <>
            <div className="flex items-center justify-between gap-4 rounded-lg border p-4">
              <div className="min-w-0">
                <p className="font-medium">Save Location</p>
                <p className="truncate text-sm text-muted-foreground">{preferences.save_folder || 'Default folder'}</p>
              </div>
              <Button
                variant="outline"
                size="sm"
                onClick={() =>
                  recordingPreferencesService
                    .openFolder()
                    .catch((e: unknown) => console.error('Failed to open recordings folder:', e))
                }
              >
                Open Folder
              </Button>
            </div>
            <div className="rounded-lg border p-4 text-sm">
              <p>
                <span className="font-medium">File Format:</span> {format.toUpperCase()} files
              </p>
              {/* The meeting folder as the recording saver writes it. */}
              <p className="text-muted-foreground">
                Each meeting is saved in a folder of its own, named after the meeting and the time it started
                (name_YYYY-MM-DD_HH-MM_id), holding audio.mp4, transcripts.json and metadata.json.
              </p>
            </div>
          </>
        ) : (
          <p role="alert" className="rounded-lg border border-amber-500/50 bg-amber-500/10 p-4 text-sm">
            Audio recording is disabled. Enable &quot;Save Audio Recordings&quot; to automatically save your meeting audio.
          </p>
        )}
        <Row title="Recording Start Notification" line="Show reminder to inform participants when recording starts">
          <Switch
            aria-label="Recording Start Notification"
            checked={showNotification}
            onCheckedChange={(v) => void onNotification(v)}
          />
        </Row>
      </section>
      <section className="flex flex-col gap-3">
        <div>
          <h3 className="text-lg font-semibold">Default Audio Devices</h3>
          <p className="text-sm text-muted-foreground">
            Set your preferred microphone and system audio devices for recording. These will be automatically selected
            when starting new recordings.
          </p>
        </div>
        {isRecording && (
          <p role="status" className="rounded-lg border p-3 text-sm">
            Device selection is locked while a recording is in progress. Connecting a new device mid-recording will not
            switch to it. Stop the current meeting to change devices.
          </p>
        )}
        <DeviceSelectionSlot
          devices={{ micDevice: preferences.preferred_mic_device, systemDevice: preferences.preferred_system_device }}
          onDeviceChange={onDeviceChange}
          disabled={saving || isRecording}
        />
      </section>
    </div>
  );
}
