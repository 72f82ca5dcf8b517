// What usage analytics collects, shown before the user turns them off.
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { macOrLinux } from '@/lib/platform';

const GROUPS: { heading: string; lines: string[]; closing: string }[] = [
  {
    heading: '1. Model Preferences',
    lines: [
      '• Transcription model (e.g., "Whisper large-v3", "Parakeet")',
      '• Summary model (e.g., "Llama 3.2", "Claude Sonnet")',
      '• Model provider (e.g., "Local", "Ollama", "OpenRouter")',
    ],
    closing: 'Helps us understand which models users prefer',
  },
  {
    heading: '2. Anonymous Meeting Metrics',
    lines: [
      '• Recording duration (e.g., "125 seconds")',
      '• Pause duration (e.g., "5 seconds")',
      '• Number of transcript segments',
      '• Number of audio chunks processed',
    ],
    closing: 'Helps us optimize performance and understand usage patterns',
  },
  {
    heading: '3. Device Types (Not Names)',
    lines: [
      '• Microphone type: "Bluetooth" or "Wired" or "Unknown"',
      '• System audio type: "Bluetooth" or "Wired" or "Unknown"',
    ],
    closing: 'Helps us improve compatibility, NOT the actual device names',
  },
  {
    heading: '4. App Usage Patterns',
    lines: [
      '• App started/stopped events',
      '• Session duration',
      '• Feature usage (e.g., "settings changed")',
      '• Error occurrences (helps us fix bugs)',
    ],
    closing: 'Helps us improve user experience',
  },
  {
    heading: '5. Platform Information',
    lines: [
      macOrLinux('• Operating system (e.g., "macOS", "Windows")', '• Operating system (e.g., "Linux")'),
      '• App version (automatically included in all events)',
      '• Architecture (e.g., "x86_64", "aarch64")',
    ],
    closing: 'Helps us prioritize platform support',
  },
];

const NOT_COLLECTED = [
  '• ❌ Meeting names or titles',
  '• ❌ File names, file paths, or meeting folders',
  '• ❌ Meeting transcripts or content',
  '• ❌ Audio recordings',
  '• ❌ Device names (only types: Bluetooth/Wired)',
  '• ❌ Personal information',
  '• ❌ Any identifiable data',
];

const EXAMPLE_EVENT = JSON.stringify(
  {
    event: 'meeting_ended',
    app_version: '0.4.1',
    transcription_provider: 'parakeet',
    transcription_model: 'parakeet-tdt-0.6b-v3-int8',
    summary_provider: 'ollama',
    summary_model: 'llama3.2:latest',
    total_duration_seconds: '125.5',
    microphone_device_type: 'Wired',
    system_audio_device_type: 'Bluetooth',
    chunks_processed: '150',
    had_fatal_error: 'false',
  },
  null,
  2,
);

export interface AnalyticsTransparencyDialogProps {
  open: boolean;
  onKeep: () => void;
  onConfirmDisable: () => void;
}

export function AnalyticsTransparencyDialog({ open, onKeep, onConfirmDisable }: AnalyticsTransparencyDialogProps) {
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onKeep()}>
      <DialogContent closeLabel="Close" className="max-h-[85vh] overflow-y-auto">
        <DialogHeader>
          <DialogTitle>What Analytics Collects</DialogTitle>
          <DialogDescription className="sr-only">What Analytics Collects</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-4 text-sm">
          <div className="rounded-md border p-3">
            <p className="font-semibold">Your Privacy is Protected</p>
            <p>
              Analytics is off by default. If you enable it, we collect <strong>anonymous usage data only</strong>. No
              meeting content, names, file paths, or personal information is ever collected.
            </p>
          </div>
          <div className="flex flex-col gap-3">
            <p className="font-semibold">Data We Collect When Enabled:</p>
            {GROUPS.map((g) => (
              <div key={g.heading}>
                <p className="font-medium">{g.heading}</p>
                {g.lines.map((line) => (
                  <p key={line}>{line}</p>
                ))}
                <p className="text-xs text-muted-foreground">{g.closing}</p>
              </div>
            ))}
          </div>
          <div>
            <p className="font-semibold">What We DON&apos;T Collect:</p>
            {NOT_COLLECTED.map((line) => (
              <p key={line}>{line}</p>
            ))}
          </div>
          <div>
            <p className="font-semibold">Example Event:</p>
            <pre className="overflow-x-auto rounded-md bg-muted p-2 text-xs">{EXAMPLE_EVENT}</pre>
          </div>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onKeep}>
            Keep Analytics Enabled
          </Button>
          <Button variant="destructive" onClick={onConfirmDisable}>
            Confirm: Disable Analytics
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
