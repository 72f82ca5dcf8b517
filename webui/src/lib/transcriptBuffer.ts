// Puts the core's transcript updates into display order. Updates may arrive out of order or twice;
// the buffer holds them briefly so a burst becomes one ordered batch, and the merge keeps the shown
// list ordered by the audio position of each line's chunk, then by sequence id.
import type { TranscriptLine, TranscriptUpdate } from '@/services/transcriptService';

// Lines left over after the in-order run count as stale past this age.
export const STALE_LINE_MS = 100;

function byAudioPosition(a: TranscriptLine, b: TranscriptLine): number {
  return (a.chunk_start_time ?? 0) - (b.chunk_start_time ?? 0) || (a.sequence_id ?? 0) - (b.sequence_id ?? 0);
}

// The milliseconds a line was created at, as written at the front of its id.
function createdAt(line: TranscriptLine): number {
  const ms = Number(line.id.split('-')[0]);
  return Number.isFinite(ms) ? ms : 0;
}

export class TranscriptReorderBuffer {
  private lines = new Map<number, TranscriptLine>();
  private lastInOrder = 0;
  private sessionId: string | null = null;
  private counter = 0;

  constructor(private readonly now: () => number = Date.now) {}

  get session(): string | null {
    return this.sessionId;
  }

  get size(): number {
    return this.lines.size;
  }

  // Buffers an update as a new line; returns null when its sequence id is already buffered.
  add(update: TranscriptUpdate): TranscriptLine | null {
    if (update.recording_session_id !== this.sessionId) {
      this.lines.clear();
      this.lastInOrder = 0;
      this.sessionId = update.recording_session_id;
    }
    if (this.lines.has(update.sequence_id)) return null;
    const line: TranscriptLine = {
      id: `${this.now()}-${this.counter++}`,
      text: update.text,
      source: update.source,
      timestamp: update.timestamp,
      sequence_id: update.sequence_id,
      chunk_start_time: update.chunk_start_time,
      is_partial: update.is_partial,
      confidence: update.confidence,
      audio_start_time: update.audio_start_time,
      audio_end_time: update.audio_end_time,
      duration: update.duration,
    };
    this.lines.set(update.sequence_id, line);
    return line;
  }

  // Relabels a buffered line of `sessionId`; false when the buffer does not hold it.
  setSource(sessionId: string, sequenceId: number, source: string): boolean {
    if (this.sessionId !== sessionId) return false;
    const line = this.lines.get(sequenceId);
    if (!line) return false;
    this.lines.set(sequenceId, { ...line, source });
    return true;
  }

  clear(): void {
    this.lines.clear();
  }

  // Empties the buffer into one batch: the run that continues the last in-order sequence id, then
  // the remaining lines grouped (recent, stale, or all of them when forced), each group in audio order.
  take(forced: boolean): TranscriptLine[] {
    const run: TranscriptLine[] = [];
    for (let next = this.lastInOrder + 1; this.lines.has(next); next++) {
      run.push(this.lines.get(next)!);
      this.lines.delete(next);
      this.lastInOrder = next;
    }
    const recent: TranscriptLine[] = [];
    const stale: TranscriptLine[] = [];
    const forcedGroup: TranscriptLine[] = [];
    const now = this.now();
    for (const line of this.lines.values()) {
      if (forced) forcedGroup.push(line);
      else if (now - createdAt(line) > STALE_LINE_MS) stale.push(line);
      else recent.push(line);
    }
    this.lines.clear();
    for (const group of [recent, stale, forcedGroup]) group.sort(byAudioPosition);
    return [...run, ...recent, ...stale, ...forcedGroup];
  }
}

// The displayed list with `batch` merged in, or null when the batch adds nothing new. Lines
// without a sequence id and sequence ids already shown are dropped.
export function mergeLines(displayed: TranscriptLine[], batch: TranscriptLine[]): TranscriptLine[] | null {
  const shown = new Set<number>();
  for (const line of displayed) if (line.sequence_id !== undefined) shown.add(line.sequence_id);
  const fresh: TranscriptLine[] = [];
  for (const line of batch) {
    if (line.sequence_id === undefined || line.sequence_id === null || shown.has(line.sequence_id)) continue;
    shown.add(line.sequence_id);
    fresh.push(line);
  }
  if (fresh.length === 0) return null;
  return [...displayed, ...fresh].sort(byAudioPosition);
}
