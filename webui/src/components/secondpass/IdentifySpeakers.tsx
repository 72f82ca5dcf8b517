// Speaker identification of a saved meeting, and the review of the voices it thinks it knows.
import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { Button } from '@/components/ui/button';
import { useSpeakerMemory } from '@/contexts/SpeakerMemoryContext';
import { identifyRecordingSpeakers, type SpeakerSuggestion } from '@/services/speakerMemoryService';
import { speakerIdentificationFailure } from '@/lib/speakers';
import { counted } from '@/lib/utils';

export const SWIPE_THRESHOLD_PX = 90;

const voices = (n: number) => (n === 1 ? '1 voice' : `${n} voices`);

export function identificationMessage(result: {
  detected_speakers?: number;
  updated_segments?: number;
  suggestions?: unknown[];
}): string {
  const count = Array.isArray(result.suggestions) ? result.suggestions.length : 0;
  let text = `Found ${counted(result.detected_speakers ?? 0, 'speaker group')}; updated ${counted(result.updated_segments ?? 0, 'passage')}.`;
  text +=
    count > 0
      ? ` We may know ${voices(count)} — review them below.`
      : ' Name the speakers; the app will remember their voices next time.';
  return text;
}

export function IdentifySpeakersButton({
  meetingId,
  onIdentified,
}: {
  meetingId: string;
  // Refetches the transcript and reloads the speaker names, keys and suggestions.
  onIdentified: () => Promise<unknown> | unknown;
}) {
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState('');
  const [failure, setFailure] = useState('');
  const block = useRef<HTMLDivElement>(null);

  // In a short window the button sits below the lines at the foot of the column, and its answer
  // below it would land out of view: when the answer comes, the column scrolls just enough to show
  // the button and the answer together.
  useEffect(() => {
    if (message || failure) block.current?.scrollIntoView?.({ block: 'nearest' });
  }, [message, failure]);

  const identify = async () => {
    setMessage('');
    setFailure('');
    setRunning(true);
    try {
      const result = await identifyRecordingSpeakers(meetingId);
      await onIdentified();
      setMessage(identificationMessage(result ?? {}));
    } catch (e) {
      const failure = speakerIdentificationFailure(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
      setFailure(failure.models ? `${failure.title}. ${failure.description}` : 'Speaker analysis failed: ' + failure.description);
    } finally {
      setRunning(false);
    }
  };

  return (
    <div ref={block} data-testid="identify-speakers" className="space-y-1 px-4 py-2">
      {/* The note goes below the button where the column is too narrow for both on one line. */}
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
        <Button size="sm" variant="outline" disabled={running} onClick={() => void identify()}>
          {running ? 'Identifying speakers…' : 'Identify speakers'}
        </Button>
        <span className="min-w-48 flex-1 text-xs text-muted-foreground">Local analysis · manual corrections preserved</span>
      </div>
      {message && (
        <p role="status" className="text-sm">
          {message}
        </p>
      )}
      {failure && (
        <p role="alert" className="text-sm text-destructive">
          {failure}
        </p>
      )}
    </div>
  );
}

export function KnownVoicesBanner({ onPlayVoice }: { onPlayVoice: (speaker: string) => void }) {
  const memory = useSpeakerMemory();
  const suggestions = memory?.suggestions ?? [];
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const [offset, setOffset] = useState(0);
  const [answering, setAnswering] = useState(false);
  const start = useRef<number | null>(null);

  // The position stays within a shrinking list; an empty list closes the card.
  useEffect(() => {
    if (suggestions.length === 0) setOpen(false);
    else if (index >= suggestions.length) setIndex(suggestions.length - 1);
  }, [suggestions.length, index]);

  if (!memory || suggestions.length === 0) return null;
  const current: SpeakerSuggestion | undefined = suggestions[Math.min(index, suggestions.length - 1)];

  const answer = async (yes: boolean) => {
    if (answering || !current) return;
    setAnswering(true);
    try {
      if (yes) await memory.accept(current);
      else await memory.answer(current, 'rejected');
    } catch (e) {
      console.error('Failed to answer voice suggestion:', e);
    } finally {
      setAnswering(false);
      setOffset(0);
    }
  };

  if (!open || !current) {
    return (
      <div className="flex items-center gap-2 px-4 py-2 text-sm" data-testid="known-voices">
        <span>{`We think we know ${voices(suggestions.length)}.`}</span>
        <Button
          size="sm"
          variant="outline"
          onClick={() => {
            setIndex(0);
            setOpen(true);
          }}
        >
          Review
        </Button>
      </div>
    );
  }

  const release = () => {
    const dx = offset;
    start.current = null;
    if (dx > SWIPE_THRESHOLD_PX) void answer(true);
    else if (dx < -SWIPE_THRESHOLD_PX) void answer(false);
    else setOffset(0);
  };

  return (
    <div className="px-4 py-2" aria-label="Known voices" role="group">
      <div
        data-testid="known-voice-card"
        className="touch-none select-none space-y-2 rounded-lg border bg-card p-3 shadow-sm"
        style={{ transform: `translateX(${offset}px) rotate(${offset / 30}deg)` }}
        onPointerDown={(e: PointerEvent) => {
          if ((e.target as HTMLElement).closest('button')) return;
          start.current = e.clientX;
        }}
        onPointerMove={(e: PointerEvent) => {
          if (start.current !== null) setOffset(e.clientX - start.current);
        }}
        onPointerUp={() => start.current !== null && release()}
        onPointerCancel={() => {
          start.current = null;
          setOffset(0);
        }}
      >
        <p className="text-xs font-medium uppercase text-muted-foreground">Known voices</p>
        <p className="font-medium">{`Is this ${current.is_me ? 'you' : current.display_name}?`}</p>
        <p className="text-xs text-muted-foreground">
          {`${Math.min(index, suggestions.length - 1) + 1} of ${suggestions.length} · swipe right for yes, left for no`}
        </p>
        <Button size="sm" variant="ghost" onClick={() => onPlayVoice(current.speaker)}>
          ▶ Play their voice
        </Button>
        <div className="flex gap-2">
          <Button size="sm" variant="outline" disabled={answering} onClick={() => void answer(false)}>
            No
          </Button>
          <Button size="sm" disabled={answering} onClick={() => void answer(true)}>
            Yes
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setOpen(false)}>
            Later
          </Button>
        </div>
      </div>
    </div>
  );
}
