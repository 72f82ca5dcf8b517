// The second-pass tools of a saved meeting's transcript panel, bundled for the page: the Deep bar
// and its view of the lines, Enhance, speaker identification and the known-voices card.
import { useEffect, useMemo, useState } from 'react';
import { DeepTranscriptBar, type TranscriptViewMode } from '@/components/secondpass/DeepTranscriptBar';
import { IdentifySpeakersButton, KnownVoicesBanner } from '@/components/secondpass/IdentifySpeakers';
import { RetranscribeDialog } from '@/components/secondpass/RetranscribeDialog';
import type { DisplaySegment } from '@/components/transcript/TranscriptView';
import { useConfig } from '@/contexts/ConfigContext';
import { useDeepTranscript, type DeepTranscript } from '@/hooks/useDeepTranscript';

const OVERRIDES_CHANGED = 'speaker-overrides-changed';

// The lines as the transcript shows them. In the Deep view, once deep lines exist, each line with a
// non-empty Deep reading carries that text with the deep mark, and the just-upgraded mark while it
// is fresh; other lines, and every line in the Live view, are shown as they are.
export function shownSegments(
  segments: DisplaySegment[],
  view: TranscriptViewMode,
  deep: Pick<DeepTranscript, 'lines' | 'upgraded'>,
): DisplaySegment[] {
  if (view !== 'deep' || deep.lines.size === 0) return segments;
  return segments.map((s) => {
    const text = deep.lines.get(s.id);
    return text ? { ...s, text, deep: true, justUpgraded: deep.upgraded.has(s.id) } : s;
  });
}

export function deepLinesChanged(segments: DisplaySegment[], lines: Map<string, string>): number | null {
  const live = new Map(segments.map((s) => [s.id, s.text]));
  let changed = 0;
  for (const [id, text] of lines) {
    const own = live.get(id);
    if (own === undefined) return null;
    if (own.trim() !== text.trim()) changed++;
  }
  return changed;
}

export function useMeetingSecondPass({
  meetingId,
  folderPath,
  segments,
  refetchTranscripts,
  onSeek,
}: {
  meetingId: string;
  folderPath: string | null | undefined;
  segments: DisplaySegment[];
  refetchTranscripts: () => Promise<unknown> | unknown;
  onSeek: (seconds: number) => void;
}) {
  const { betaFeatures } = useConfig();
  const deep = useDeepTranscript(meetingId);
  const [view, setView] = useState<TranscriptViewMode>('live');
  const [enhanceOpen, setEnhanceOpen] = useState(false);

  useEffect(() => setView('live'), [meetingId]);
  // A run that starts, here or elsewhere, shows its reading.
  useEffect(() => {
    if (deep.running) setView('deep');
  }, [deep.running]);

  const isDeepActive = view === 'deep' && deep.lines.size > 0;
  const shown = useMemo(
    () => shownSegments(segments, view, { lines: deep.lines, upgraded: deep.upgraded }),
    [view, segments, deep.lines, deep.upgraded],
  );

  // How many deep lines read otherwise than the live text; null while a deep line's live line is not
  // loaded, so nothing is claimed about it.
  const changedLines = useMemo(() => deepLinesChanged(segments, deep.lines), [segments, deep.lines]);

  const playVoice = (speaker: string) => {
    const first = segments.find((s) => s.source === speaker && Number.isFinite(s.timestamp));
    if (first?.timestamp != null) onSeek(first.timestamp);
  };

  const identified = async () => {
    await refetchTranscripts();
    // The panel reloads speaker names, keys and suggestions on this event.
    window.dispatchEvent(new Event(OVERRIDES_CHANGED));
  };

  return {
    segments: shown,
    isDeepActive,
    retranscriptionEnabled: betaFeatures.importAndRetranscribe,
    onEnhance: () => setEnhanceOpen(true),
    toolbar: (
      <DeepTranscriptBar
        deep={deep}
        meetingId={meetingId}
        folderPath={folderPath}
        hasLines={segments.length > 0}
        changedLines={changedLines}
        view={view}
        onViewChange={setView}
      />
    ),
    footer: (
      <>
        <IdentifySpeakersButton meetingId={meetingId} onIdentified={identified} />
        <KnownVoicesBanner onPlayVoice={playVoice} />
      </>
    ),
    dialog: (
      <RetranscribeDialog
        open={enhanceOpen}
        onOpenChange={setEnhanceOpen}
        meetingId={meetingId}
        meetingFolderPath={folderPath}
        onComplete={refetchTranscripts}
      />
    ),
  };
}
