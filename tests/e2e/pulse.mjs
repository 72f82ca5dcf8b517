// A private PulseAudio daemon for browser suites that record: no hardware, a null sink whose monitor
// stands for the computer's audio, and a virtual microphone fed from a pipe. The microphone is fed in
// real time (silence unless speech is queued), so the core's capture sees a live device.
//
//   const pulse = await startPulse();
//   const core = await startCore({ env: pulse.env });
//   pulse.say('hello there');          // espeak-ng speech, queued into the microphone
//   await pulse.stop();
import { execFileSync, spawn } from 'node:child_process';
import { constants as fsConstants, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync, closeSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const MIC_SOURCE = 'qv_test_mic';
export const SPEAKERS_SINK = 'qv_test_speakers';
export const MIC_RATE = 22050; // espeak-ng's own rate: its speech needs no resampling
const FEED_TICK_MS = 20;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The 16-bit samples of a mono WAV file (its "data" chunk).
export function wavSamples(path) {
  const bytes = readFileSync(path);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') return bytes.subarray(at + 8, Math.min(bytes.length, at + 8 + size));
    at += 8 + size + (size % 2);
  }
  throw new Error(`${path}: no data chunk`);
}

export function speechPcm(text, folder) {
  const path = join(folder, `speech-${Date.now()}-${Math.random().toString(16).slice(2)}.wav`);
  execFileSync('espeak-ng', ['-s', '150', '-w', path, text]);
  const pcm = Buffer.from(wavSamples(path));
  rmSync(path, { force: true });
  return pcm;
}

export async function startPulse({ upLimitMs = 30000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-pulse-'));
  const rt = join(dir, 'rt');
  mkdirSync(rt, { mode: 0o700 });
  const socket = join(rt, 'native');
  const fifo = join(dir, 'mic.fifo'); // the pipe source creates it
  const script = [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    `load-module module-null-sink sink_name=${SPEAKERS_SINK} sink_properties="device.description='Test\\ Speakers'"`,
    `load-module module-pipe-source source_name=${MIC_SOURCE} file=${fifo} format=s16le rate=${MIC_RATE} channels=1 ` +
      `source_properties="device.description='Test\\ Microphone'"`,
    `set-default-sink ${SPEAKERS_SINK}`,
    `set-default-source ${MIC_SOURCE}`,
  ];
  writeFileSync(join(dir, 'start.pa'), script.join('\n') + '\n');
  const daemonEnv = {
    ...process.env,
    PULSE_RUNTIME_PATH: rt,
    XDG_RUNTIME_DIR: rt,
    HOME: dir,
    PULSE_STATE_PATH: join(dir, 'state'),
  };
  let log = '';
  const child = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--system=no', '--exit-idle-time=-1', '--disallow-module-loading=no',
      '--use-pid-file=no', '--log-target=stderr', '-F', join(dir, 'start.pa')],
    { env: daemonEnv, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const server = `unix:${socket}`;
  const pactl = (...args) => execFileSync('pactl', args, { env: { ...process.env, PULSE_SERVER: server } }).toString();

  const deadline = Date.now() + upLimitMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`pulseaudio exited: ${log}`);
    try {
      if (existsSync(socket)) {
        pactl('info');
        break;
      }
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`pulseaudio did not come up: ${log}`);
    }
    await sleep(50);
  }

  // The pipe source reads the other end; writes are paced to the wall clock.
  // Non-blocking: while nobody records, the source need not drain the pipe, and the samples of that
  // moment are dropped as a live microphone's would be.
  const fd = openSync(fifo, fsConstants.O_WRONLY | fsConstants.O_NONBLOCK);
  const queue = [];
  let started = Date.now();
  let written = 0;
  let fed = 0; // samples of speech written so far
  const feeder = setInterval(() => {
    const due = Math.floor(((Date.now() - started) * MIC_RATE) / 1000) - written;
    if (due <= 0) return;
    const chunk = Buffer.alloc(due * 2);
    let filled = 0;
    while (filled < due && queue.length) {
      const head = queue[0];
      const take = Math.min(due - filled, head.length / 2 - head.at);
      head.pcm.copy(chunk, filled * 2, head.at * 2, (head.at + take) * 2);
      head.at += take;
      filled += take;
      fed += take;
      if (head.at * 2 >= head.length) {
        queue.shift();
        head.done();
      }
    }
    try {
      writeSync(fd, chunk);
    } catch {
      // pipe full (nobody reads) or the daemon is gone
    }
    written += due;
  }, FEED_TICK_MS);

  return {
    dir,
    server,
    // Environment for a program that should use this daemon.
    env: { PULSE_SERVER: server, PULSE_RUNTIME_PATH: rt },
    log: () => log,
    pactl,
    // Queues raw 16-bit samples at MIC_RATE; resolves once they were fed to the microphone.
    feed(pcm) {
      return new Promise((done) => queue.push({ pcm, at: 0, length: pcm.length, done }));
    },
    // Speaks `text` into the microphone; resolves when the speech has been fed.
    say(text) {
      return this.feed(speechPcm(text, dir));
    },
    get speechSamplesFed() {
      return fed;
    },
    // Feeding restarts from now (after a pause of the test itself, nothing is owed).
    resync() {
      started = Date.now();
      written = 0;
    },
    async stop(limitMs = 5000) {
      clearInterval(feeder);
      for (const q of queue.splice(0)) q.done();
      try {
        closeSync(fd);
      } catch {
        // already closed
      }
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
