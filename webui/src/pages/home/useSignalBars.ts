// The three signal bars of the dock, driven by the levels the core measures ("audio-levels"). With
// no report, or a silent one, the bars lie flat: a dead microphone must never look alive.
import { useEffect, useState } from 'react';
import { subscribeWhileLive } from '@/lib/events';
import { AUDIO_LEVELS_EVENT, recordingService, type AudioLevelUpdate } from '@/services/recordingService';

export const FLAT_BAR = '4px';
export const FLAT_BARS: [string, string, string] = [FLAT_BAR, FLAT_BAR, FLAT_BAR];
// Reports older than this no longer count: the bars fall flat again.
export const LEVELS_STALE_MS = 1000;

const MIN_PX = 4;
const MAX_PX = 30;

const clamp01 = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : 0);
// Perceived loudness: quiet speech still moves the bars visibly.
const scaled = (level: number) => Math.log10(9 * level + 1);
const px = (level: number) => `${Math.round(MIN_PX + (MAX_PX - MIN_PX) * scaled(level))}px`;

export function barsFromLevels(update: AudioLevelUpdate | null | undefined): [string, string, string] {
  const levels = Array.isArray(update?.levels) ? update.levels : [];
  let rms = 0;
  let peak = 0;
  for (const entry of levels) {
    rms = Math.max(rms, clamp01(entry?.rms_level));
    peak = Math.max(peak, clamp01(entry?.peak_level));
  }
  peak = Math.max(peak, rms);
  return [px(rms * 0.8), px(peak), px(rms * 0.8)];
}

// Follows "audio-levels" while `active`; flat otherwise and whenever reports stop coming.
export function useSignalBars(active: boolean, staleMs: number = LEVELS_STALE_MS): [string, string, string] {
  const [bars, setBars] = useState<[string, string, string]>(FLAT_BARS);

  useEffect(() => {
    setBars(FLAT_BARS);
    if (!active) return;
    let stale: ReturnType<typeof setTimeout> | null = null;
    const off = subscribeWhileLive(AUDIO_LEVELS_EVENT, recordingService.onAudioLevels, (payload) => {
      setBars(barsFromLevels(payload));
      if (stale !== null) clearTimeout(stale);
      stale = setTimeout(() => setBars(FLAT_BARS), staleMs);
    });
    return () => {
      off();
      if (stale !== null) clearTimeout(stale);
    };
  }, [active, staleMs]);

  return bars;
}
