// Closing the window hides it, and the program (with a recording it makes) runs on behind its tray
// icon. A desktop without a tray shows no icon: there the close asks first, saying where the program
// goes, how to bring the window back and how to end it.
import { useEffect, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { useRecordingState } from '@/contexts/RecordingStateContext';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { appService } from '@/services/appService';

export const NO_TRAY_TITLE = 'Quorvantelix keeps running without a window';

export function noTrayCloseText(recording: boolean): string {
  return (
    `This desktop has no tray, so nothing on screen shows Quorvantelix once its window is closed` +
    (recording ? ', and the recording goes on.' : '.') +
    ' To bring the window back, open Quorvantelix again from your applications. To end it, choose Quit' +
    (recording ? ': the recording is saved first.' : '.')
  );
}

// What Settings says about closing the window, once it is known whether a tray is shown.
export function closingWindowText(trayShown: boolean | null): string {
  const quit = 'Quit ends it, here or with Ctrl+Q.';
  if (trayShown === null) return quit;
  return trayShown
    ? `Closing the window keeps Quorvantelix running in the tray. ${quit}`
    : `This desktop has no tray: closing the window keeps Quorvantelix running without one, and opening Quorvantelix again brings the window back. ${quit}`;
}

export function CloseWithoutTray() {
  const [asking, setAsking] = useState(false);
  const { isRecording } = useRecordingState();

  useEffect(() => {
    if (!appService.isWindowShell()) return undefined;
    let gone = false;
    let off: (() => void) | null = null;
    void appService
      .onCloseRequested(async (event) => {
        let trayShown = true;
        try {
          trayShown = await appService.trayHostPresent();
        } catch (error) {
          // Not knowing, the close goes ahead as it always did.
          console.warn('[CloseWithoutTray] could not learn whether a tray is shown:', error);
        }
        if (trayShown) return;
        event.preventDefault();
        setAsking(true);
      })
      .then((unlisten) => {
        if (gone) unlisten();
        else off = unlisten;
      });
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // Unsaved edits are asked about first, as every close does (this question comes before theirs).
  const mayLeave = () => !unsavedChangesGuard.hasUnsavedChanges() || unsavedChangesGuard.confirmLeave();
  const closeWindow = () => {
    setAsking(false);
    if (!mayLeave()) return;
    appService.closeWindow().catch((error: unknown) => console.error('[CloseWithoutTray] the window did not close:', error));
  };
  const quit = () => {
    setAsking(false);
    if (!mayLeave()) return;
    appService.quit().catch((error: unknown) => console.error('[CloseWithoutTray] Failed to quit:', error));
  };

  return (
    <Dialog open={asking} onOpenChange={setAsking}>
      <DialogContent closeLabel="Keep the window open">
        <DialogHeader>
          <DialogTitle>{NO_TRAY_TITLE}</DialogTitle>
          <DialogDescription>{noTrayCloseText(isRecording)}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button autoFocus onClick={() => setAsking(false)}>
            Keep Window Open
          </Button>
          <Button variant="outline" onClick={closeWindow}>
            Close Window
          </Button>
          <Button variant="outline" onClick={quit}>
            Quit Quorvantelix
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
