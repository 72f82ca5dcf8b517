import { Copy, Headphones, Mic } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { cn } from '@/lib/utils';

type CaptureMode = 'meeting' | 'listen';

const MODES: { value: CaptureMode; title: string; text: string; Icon: typeof Mic }[] = [
  { value: 'meeting', title: 'Meeting', text: 'Your microphone and computer audio for a call you take part in.', Icon: Mic },
  {
    value: 'listen',
    title: 'Listen',
    text: 'Nearby voices, a video, or a webinar. Choose microphone, computer audio, or both.',
    Icon: Headphones,
  },
];

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex flex-col">
      <span className="qv-label text-[11px] uppercase tracking-wide text-muted-foreground">{label}</span>
      <span className="text-sm">{value}</span>
    </div>
  );
}

// The home page with no data yet: what shows before any command has answered.
export function HomePage() {
  const [mode, setMode] = useState<CaptureMode>('meeting');
  return (
    <div className="flex h-full flex-col overflow-y-auto">
      <header className="flex flex-wrap items-center gap-6 border-b px-8 py-4">
        <h1 className="text-xl font-semibold">Recording</h1>
        <Fact label="Transcription" value="Auto-detect · Original language" />
        <Fact label="Translation" value="Off" />
        <Button variant="outline" size="sm" disabled className="ml-auto">
          <Copy className="size-4" aria-hidden="true" />
          Copy all
        </Button>
      </header>
      <section className="flex flex-1 flex-col gap-6 px-8 py-6">
        <div className="flex flex-wrap items-center gap-4 rounded-lg border bg-card p-4">
          <Button variant="secondary" size="sm" disabled>
            Checking recognition…
          </Button>
          <div className="flex flex-col text-sm">
            <span className="text-muted-foreground">Whisper / Parakeet model:</span>
            <span>Recording model unavailable</span>
          </div>
          <Button variant="link" size="sm">
            Choose Whisper / Parakeet model
          </Button>
          <Fact label="Translations" value="Off" />
        </div>
        <div className="flex-1 rounded-lg border border-dashed p-6 text-sm text-muted-foreground">
          Select a mode below, check the audio source, then start recording. The transcript will appear here.
        </div>
        <fieldset className="flex flex-col gap-3">
          <legend className="mb-2 text-sm font-semibold">Choose what to record</legend>
          <div className="grid gap-3 sm:grid-cols-2" role="radiogroup" aria-label="Choose what to record">
            {MODES.map(({ value, title, text, Icon }) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={mode === value}
                onClick={() => setMode(value)}
                className={cn(
                  'flex items-start gap-3 rounded-lg border bg-card p-4 text-left',
                  mode === value && 'border-primary ring-2 ring-ring',
                )}
              >
                <Icon className="mt-0.5 size-5 text-primary" aria-hidden="true" />
                <span className="flex flex-col">
                  <span className="font-semibold">{title}</span>
                  <span className="text-sm text-muted-foreground">{text}</span>
                </span>
              </button>
            ))}
          </div>
        </fieldset>
      </section>
    </div>
  );
}
