// Plays a saved meeting's recording: play/pause, ±15 s, speed, a seek slider, and seek requests
// from transcript lines and report timestamps, applied once the audio's duration is known.
import { Pause, Play, RotateCcw, RotateCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { meetingAudioSource } from '@/services/transcriptEditService';

export interface SeekRequest {
  meetingId: string;
  seconds: number;
  requestId: number;
}

export const SPEEDS = ['0.75', '1', '1.25', '1.5', '2'] as const;
const SKIP_SECONDS = 15;
const OPEN_FAILED = 'Audio could not be opened safely. Retry, or use Open audio folder to inspect the recording.';
const PLAY_FAILED = 'This recording could not be played. Open audio folder to inspect or recover it.';
// The window's media player, playing into a sound server, starts its sound as late as the element
// sat loaded and paused: its audio sink opens the server's stream when the recording is first read
// (at the page's load, or again at a seek made while paused) and places the first samples that much
// later on the stream's clock, so Play after 10 s open stays at 0:00 for 10 s. An element that has not
// played since it was loaded or sought while paused is therefore loaded anew at Play, at the same
// place, and plays at once (a fresh load takes well under 0.2 s). Resuming after a pause is not
// touched: it plays at once.
// A player whose time has still not moved this long after Play is loaded anew once per press: what
// a user would do by hand.
export const PLAY_STALL_MS = 1000;

// A play() that a pause (the user's, or our own restart) cut short is no failure to report.
const interrupted = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

// Loads `el` anew and resolves once its length is known again (rejects if it cannot be read).
function reloaded(el: HTMLMediaElement): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (ok: boolean) => () => {
      el.removeEventListener('loadedmetadata', onLoaded);
      el.removeEventListener('error', onError);
      if (ok) resolve();
      else reject(new Error('the recording could not be loaded again'));
    };
    const onLoaded = done(true);
    const onError = done(false);
    el.addEventListener('loadedmetadata', onLoaded);
    el.addEventListener('error', onError);
    el.load();
  });
}

type PlayerState =
  | { meetingId: string; kind: 'source'; src: string; attempt: number }
  | { meetingId: string; kind: 'missing' }
  | { meetingId: string; kind: 'error'; text: string };

export function playerTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '--:--';
  const whole = Math.floor(seconds);
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

export function RecordingPlayer({ meetingId, seekRequest }: { meetingId: string; seekRequest?: SeekRequest | null }) {
  const [state, setState] = useState<PlayerState | null>(null);
  const [retry, setRetry] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(Number.NaN);
  const [speed, setSpeed] = useState<string>('1');
  const [playFailed, setPlayFailed] = useState(false);
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const appliedSeek = useRef<number | null>(null);
  const stallCheck = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (stallCheck.current !== null) clearTimeout(stallCheck.current);
    },
    [],
  );

  useEffect(() => {
    let live = true;
    setState(null);
    setSpeed('1');
    setTime(0);
    setDuration(Number.NaN);
    setPlaying(false);
    setPlayFailed(false);
    appliedSeek.current = null;
    meetingAudioSource(meetingId).then(
      (src) => {
        if (!live) return;
        setState(src ? { meetingId, kind: 'source', src, attempt: retry } : { meetingId, kind: 'missing' });
      },
      (error) => {
        if (!live) return;
        console.error('[RecordingPlayer] opening the recording failed', error);
        setState({ meetingId, kind: 'error', text: OPEN_FAILED });
      },
    );
    return () => {
      live = false;
    };
  }, [meetingId, retry]);

  const current = state && state.meetingId === meetingId ? state : null;
  const source = current?.kind === 'source' ? current : null;

  // The element is made anew for every meeting and retry; the one it replaces lets its file go.
  const bindAudio = useCallback((el: HTMLAudioElement | null) => {
    const previous = audioRef.current;
    if (previous && previous !== el) {
      previous.pause();
      previous.removeAttribute('src');
      previous.load();
    }
    audioRef.current = el;
    primed.current = false;
    playFrom.current = null;
  }, []);

  // Whether the element has played since it was loaded or sought while paused (see PLAY_STALL_MS).
  const primed = useRef(false);
  // The place a Play started from, while its time has not moved past it yet.
  const playFrom = useRef<number | null>(null);
  // A fresh load under way: its own emptying and seeking are not the user's.
  const reloading = useRef(false);
  const speedRef = useRef(speed);
  speedRef.current = speed;
  // Counts the presses of Play and Pause, so a fresh load that a later press overtook does not play.
  const press = useRef(0);

  const play = useCallback(async (el: HTMLAudioElement, fresh: boolean, token: number) => {
    setPlayFailed(false);
    try {
      if (fresh) {
        const at = el.ended ? 0 : el.currentTime;
        reloading.current = true;
        try {
          await reloaded(el);
        } finally {
          reloading.current = false;
        }
        if (audioRef.current !== el || press.current !== token) return false;
        el.playbackRate = Number(speedRef.current);
        if (at > 0) el.currentTime = Math.min(at, Number.isFinite(el.duration) ? el.duration : at);
      }
      playFrom.current = el.currentTime;
      await el.play();
      return true;
    } catch (error) {
      console.warn('[RecordingPlayer] playback refused', error);
      if (!interrupted(error)) setPlayFailed(true);
      return false;
    }
  }, []);

  const start = useCallback(async () => {
    const el = audioRef.current;
    if (!el) return;
    const token = ++press.current;
    if (!(await play(el, !primed.current, token))) return;
    const from = el.currentTime;
    if (stallCheck.current !== null) clearTimeout(stallCheck.current);
    stallCheck.current = setTimeout(() => {
      stallCheck.current = null;
      if (audioRef.current !== el || press.current !== token || el.paused || el.ended || el.currentTime > from) return;
      console.warn('[RecordingPlayer] playback stood still; loading it again at', from);
      void play(el, true, token);
    }, PLAY_STALL_MS);
  }, [play]);

  const pause = () => {
    press.current++;
    audioRef.current?.pause();
  };

  const applySeek = useCallback(() => {
    const el = audioRef.current;
    if (!el || !seekRequest || seekRequest.meetingId !== meetingId) return;
    if (seekRequest.requestId === appliedSeek.current) return;
    const known = el.duration;
    if (!Number.isFinite(known) || !Number.isFinite(seekRequest.seconds) || seekRequest.seconds < 0) return;
    el.currentTime = Math.min(known, seekRequest.seconds);
    setTime(el.currentTime);
    appliedSeek.current = seekRequest.requestId;
    void start();
  }, [seekRequest, meetingId, start]);

  useEffect(() => {
    applySeek();
  }, [applySeek, source?.src, source?.attempt]);

  useEffect(() => {
    if (audioRef.current) audioRef.current.playbackRate = Number(speed);
  }, [speed, source?.src, source?.attempt]);

  const onDuration = () => {
    const el = audioRef.current;
    if (!el) return;
    setDuration(el.duration);
    applySeek();
  };

  const skip = (delta: number) => {
    const el = audioRef.current;
    if (!el || !Number.isFinite(duration)) return;
    el.currentTime = Math.min(duration, Math.max(0, el.currentTime + delta));
    setTime(el.currentTime);
  };

  const known = Number.isFinite(duration);
  return (
    <section aria-label="Recording playback" tabIndex={-1} className="qv-player flex outline-none flex-col gap-1 border-b px-4 py-1.5 text-sm">
      {current === null && <p className="text-muted-foreground">Checking saved audio…</p>}
      {current?.kind === 'missing' && <p className="text-muted-foreground">No saved audio is available for this meeting.</p>}
      {current?.kind === 'error' && (
        <div className="flex items-center gap-2">
          <p className="text-destructive">{current.text}</p>
          <Button size="sm" variant="outline" onClick={() => setRetry((n) => n + 1)}>
            Retry audio
          </Button>
        </div>
      )}
      {source && (
        <>
          <audio
            key={`${meetingId}:${source.attempt}:${source.src}`}
            ref={bindAudio}
            src={source.src}
            preload="metadata"
            aria-label="Meeting recording"
            hidden
            onLoadedMetadata={onDuration}
            onDurationChange={onDuration}
            onTimeUpdate={(e) => {
              const el = e.currentTarget;
              if (reloading.current) return;
              setTime(el.currentTime);
              if (playFrom.current !== null && !el.paused && el.currentTime > playFrom.current) {
                primed.current = true;
                playFrom.current = null;
              }
            }}
            onSeeking={(e) => {
              if (!reloading.current && e.currentTarget.paused) primed.current = false;
            }}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onEnded={() => setPlaying(false)}
            onError={() => setState({ meetingId, kind: 'error', text: PLAY_FAILED })}
          />
          {/* Two short rows, so a narrow transcript pane keeps its height for the lines. */}
          <div className="flex flex-wrap items-center gap-1.5">
            <Button
              size="sm"
              variant="outline"
              aria-label={playing ? 'Pause playback' : 'Play recording'}
              onClick={() => (playing ? pause() : void start())}
            >
              {playing ? <Pause className="size-4" aria-hidden="true" /> : <Play className="size-4" aria-hidden="true" />}
            </Button>
            <Button size="sm" variant="ghost" className="px-2" aria-label="Rewind 15 seconds" onClick={() => skip(-SKIP_SECONDS)}>
              <RotateCcw className="size-4" aria-hidden="true" />
            </Button>
            <Button size="sm" variant="ghost" className="px-2" aria-label="Forward 15 seconds" onClick={() => skip(SKIP_SECONDS)}>
              <RotateCw className="size-4" aria-hidden="true" />
            </Button>
            <select
              aria-label="Playback speed"
              value={speed}
              onChange={(e) => setSpeed(e.target.value)}
              className="ml-auto rounded border bg-background px-1"
            >
              {SPEEDS.map((s) => (
                <option key={s} value={s}>
                  {s}×
                </option>
              ))}
            </select>
          </div>
          <div className="flex items-center gap-2">
            <input
              type="range"
              aria-label="Seek recording"
              aria-valuetext={`${playerTime(time)} of ${playerTime(duration)}`}
              className="min-w-0 flex-1"
              min={0}
              max={known ? duration : 0}
              step={0.1}
              value={known ? Math.min(time, duration) : 0}
              disabled={!known}
              onChange={(e) => {
                const el = audioRef.current;
                if (!el) return;
                el.currentTime = Number(e.target.value);
                setTime(el.currentTime);
              }}
            />
            <span aria-label="Playback time" className="shrink-0 text-xs tabular-nums">
              {playerTime(time)} / {playerTime(duration)}
            </span>
          </div>
          {playFailed && <p className="text-destructive">Playback could not start. Press Play to try again.</p>}
        </>
      )}
    </section>
  );
}
