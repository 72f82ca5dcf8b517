// The reminder after every successful start: tell the other participants they are being recorded.
import { useState } from 'react';
import { toast } from 'sonner';
import Analytics from '@/lib/analytics';
import { appService } from '@/services/appService';

export const SHOW_RECORDING_NOTIFICATION = 'show_recording_notification';
export const REMINDER_MS = 10000;

function ReminderBody({ onAcknowledge }: { onAcknowledge: (dontShowAgain: boolean) => void }) {
  const [dontShow, setDontShow] = useState(false);
  return (
    <div className="flex flex-col gap-2">
      <p>Inform all participants this meeting is being recorded.</p>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />
        Don&apos;t show this again
      </label>
      <button
        type="button"
        className="self-start rounded-md bg-primary px-3 py-1 text-sm text-primary-foreground"
        onClick={() => onAcknowledge(dontShow)}
      >
        I&apos;ve Notified Participants
      </button>
    </div>
  );
}

export async function showRecordingReminder(): Promise<void> {
  try {
    const store = await appService.openPreferencesStore();
    const show = await store.get<boolean>(SHOW_RECORDING_NOTIFICATION);
    if (show !== undefined && show !== true) return;
    const id = toast.info('🔴 Recording Started', {
      position: 'bottom-right',
      duration: REMINDER_MS,
      description: (
        <ReminderBody
          onAcknowledge={(dontShowAgain) => {
            void (async () => {
              try {
                if (dontShowAgain) {
                  await store.set(SHOW_RECORDING_NOTIFICATION, false);
                  await store.save();
                }
                void Analytics.trackButtonClick('recording_notification_acknowledged', 'toast');
              } catch (error) {
                console.error('Failed to show recording notification:', error);
              } finally {
                toast.dismiss(id);
              }
            })();
          }}
        />
      ),
    });
  } catch (error) {
    console.error('Failed to show recording notification:', error);
  }
}
