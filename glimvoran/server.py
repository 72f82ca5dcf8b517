"""glimvoran: the local text-to-speech server of Quorvantelix, speaking with espeak-ng.

    venv/bin/python server.py --port 8941

Listens on 127.0.0.1 only and answers:
  GET  /health             200 once the server is ready
  POST /synthesize-stream  {"lang", "speed"?, "text", "voice"} -> the framed PCM stream: "QVX1", the
                           sample rate (u32 LE), packets (u32 LE byte count + signed 16-bit mono PCM)
                           and a zero count once the speech is complete
  POST /synthesize         the same speech as one 16-bit RIFF/WAVE file
  POST /warmup             {"voices": [{"lang", "voice"}, ...]} -> {"ready", "voices": [...]}
A bad request gets 400 and {"error": "..."}.

Python standard library only. espeak-ng runs without a shell and reads the text on its standard input,
so no text can ever become one of its options. Its audio is passed on as espeak-ng produces it: the
first packet leaves as soon as the first sound exists.
"""

import argparse
import contextlib
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

MAX_BODY = 1024 * 1024
MAX_TEXT = 5000
MAX_WARMUP_VOICES = 64
MIN_SPEED, MAX_SPEED = 0.25, 4.0
BASE_RATE = 175  # espeak-ng's words per minute at speed 1
MIN_RATE, MAX_RATE = 80, 450  # what espeak-ng accepts
MAX_PACKET = 65536  # bytes of PCM read from espeak-ng at most per packet
CONCURRENT_SYNTHESES = 4
WARMUP_TEXT = "ok"

# The language codes the program translates into, and espeak-ng's voice for each.
LANGUAGE_VOICES = {
    "en": "en-us",
    "fr": "fr-fr",
    "es": "es",
    "de": "de",
    "it": "it",
    "pt": "pt-br",
    "ar": "ar",
    "ru": "ru",
    "zh": "cmn",
}

# The program's voices: the second letter of a name tells a female (f) or male (m) voice, the first
# the accent ("b" British English); "native_" voices name their language and speaker. Each gets an
# espeak-ng variant of that kind, distinct within a language where there are two of a kind.
VOICE_VARIANTS = {
    "af_heart": "f3",
    "af_bella": "f4",
    "am_adam": "m3",
    "bf_emma": "f2",
    "ef_dora": "f3",
    "em_alex": "m3",
    "ff_siwis": "f3",
    "native_fr_thomas": "m3",
    "native_de_anna": "f3",
    "if_sara": "f3",
    "im_nicola": "m3",
    "pf_dora": "f3",
    "pm_alex": "m3",
}
ACCENTS = {("bf_emma", "en"): "en-gb"}


class BadRequest(Exception):
    pass


class SynthesisFailed(Exception):
    pass


def espeak_voice(lang, voice):
    """espeak-ng's voice for a voice identifier speaking `lang`; an unknown one gets the language's
    default voice."""
    base = ACCENTS.get((voice, lang), LANGUAGE_VOICES[lang])
    variant = VOICE_VARIANTS.get(voice)
    return f"{base}+{variant}" if variant else base


def espeak_rate(speed):
    rate = math.floor(BASE_RATE * speed + 0.5)
    return max(MIN_RATE, min(MAX_RATE, rate))


def parse_speech(body):
    """The checked fields of a synthesis request: (text, lang, voice, speed)."""
    text = body.get("text")
    if not isinstance(text, str) or not text.strip():
        raise BadRequest("missing text")
    if len(text) > MAX_TEXT:
        raise BadRequest(f"text over {MAX_TEXT} characters")
    lang = body.get("lang")
    if not isinstance(lang, str):
        raise BadRequest("missing lang")
    if lang not in LANGUAGE_VOICES:
        raise BadRequest("unknown language")
    voice = body.get("voice", "")
    if not isinstance(voice, str):
        raise BadRequest("voice must be a string")
    speed = body.get("speed", 1)
    if isinstance(speed, bool) or not isinstance(speed, (int, float)) or not math.isfinite(speed):
        raise BadRequest("speed must be a number")
    if not MIN_SPEED <= speed <= MAX_SPEED:
        raise BadRequest(f"speed must be from {MIN_SPEED} to {MAX_SPEED}")
    return text, lang, voice, speed


class Espeak:
    """One espeak-ng run writing a WAV stream to its standard output."""

    def __init__(self, program, text, lang, voice, speed):
        argv = [program, "-v", espeak_voice(lang, voice), "-s", str(espeak_rate(speed)), "-b", "1", "--stdout"]
        try:
            self.proc = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True
            )
        except OSError as e:
            raise SynthesisFailed(f"espeak-ng failed: {e.strerror}")
        # At most 5,000 characters: the pipe takes them whole, so this cannot block. An espeak-ng
        # that ended before reading them is reported by its exit status.
        try:
            self.proc.stdin.write(text.encode("utf-8", "replace"))
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.fd = self.proc.stdout.fileno()
        self.pending = b""

    def _read(self):
        return os.read(self.fd, MAX_PACKET)

    def read_header(self):
        """Reads the WAV header up to the data chunk; the sample rate."""
        data = b""
        while True:
            if len(data) >= 12 and (data[:4] != b"RIFF" or data[8:12] != b"WAVE"):
                raise SynthesisFailed("espeak-ng wrote no WAV stream")
            # RIFF, size, WAVE, then chunks of id, size and data until "data".
            at = 12
            fmt = None
            while len(data) >= 12 and at + 8 <= len(data):
                cid, size = data[at : at + 4], struct.unpack_from("<I", data, at + 4)[0]
                if cid == b"data":
                    if fmt is None:
                        raise SynthesisFailed("espeak-ng wrote no format")
                    channels, rate, bits = fmt
                    if channels != 1 or bits != 16:
                        raise SynthesisFailed(f"espeak-ng wrote {channels} channels of {bits} bits")
                    self.pending = data[at + 8 :]
                    return rate
                if at + 8 + size > len(data):
                    break
                if cid == b"fmt " and size >= 16:
                    _, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, at + 8)
                    fmt = (channels, rate, bits)
                at += 8 + size + (size & 1)
            chunk = self._read()
            if not chunk:
                raise SynthesisFailed(self.failure())
            data += chunk

    def pcm(self):
        """Yields the PCM as it arrives, in whole 16-bit samples."""
        carry = self.pending
        self.pending = b""
        while True:
            if len(carry) >= 2:
                whole = len(carry) & ~1
                yield carry[:whole]
                carry = carry[whole:]
            chunk = self._read()
            if not chunk:
                return
            carry += chunk

    def succeeded(self):
        return self.proc.wait() == 0

    def failure(self):
        self.proc.wait()
        err = self.proc.stderr.read().decode("utf-8", "replace").strip().splitlines()
        detail = err[0] if err else f"exit status {self.proc.returncode}"
        return f"espeak-ng failed: {detail}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def wav_file(rate, pcm):
    header = struct.pack(
        "<4sI4s4sIHHIIHH4sI",
        b"RIFF", 36 + len(pcm), b"WAVE",
        b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16,
        b"data", len(pcm),
    )  # fmt: skip
    return header + pcm


class Handler(BaseHTTPRequestHandler):
    server_version = "glimvoran/1"
    timeout = 30  # a client that stops sending its request is dropped

    def log_message(self, format, *args):
        sys.stderr.write("glimvoran: %s\n" % (format % args))

    # ---- answers ----

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_error_json(self, status, message):
        self.close_connection = True
        self.send_json(status, {"error": message})

    def read_json(self):
        if self.headers.get("Transfer-Encoding"):
            raise BadRequest("chunked bodies are not accepted")
        length = self.headers.get("Content-Length")
        if length is None or not (length.isascii() and length.isdigit()):
            raise BadRequest("missing Content-Length")
        length = int(length)
        if length > MAX_BODY:
            raise BadRequest("body over 1 MiB")
        raw = self.rfile.read(length)
        if len(raw) < length:
            raise BadRequest("body ended early")
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise BadRequest("body is not JSON")
        if not isinstance(body, dict):
            raise BadRequest("body is not a JSON object")
        return body

    # ---- routes ----

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/health":
            self.send_json(200, {"status": "ok", "engine": "espeak-ng"})
        elif path in POST_ROUTES:
            self.send_error_json(405, "use POST")
        else:
            self.send_error_json(404, "not found")

    def do_POST(self):
        route = POST_ROUTES.get(urlsplit(self.path).path)
        if route is None:
            self.send_error_json(404, "not found")
            return
        try:
            body = self.read_json()
            route(self, body)
        except BadRequest as e:
            self.send_error_json(400, str(e))
        except SynthesisFailed as e:
            self.send_error_json(500, str(e))
        except ConnectionError:
            self.close_connection = True

    @contextlib.contextmanager
    def speaking(self, text, lang, voice, speed):
        """An espeak-ng run, one of a bounded number at a time, ended when the block is left."""
        with self.server.syntheses:
            run = Espeak(self.server.espeak, text, lang, voice, speed)
            try:
                yield run
            finally:
                run.close()

    def synthesize_stream(self, body):
        with self.speaking(*parse_speech(body)) as run:
            rate = run.read_header()
            self.close_connection = True  # the stream ends with the connection
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.write(b"QVX1" + struct.pack("<I", rate))
            for pcm in run.pcm():
                self.wfile.write(struct.pack("<I", len(pcm)) + pcm)
            # A voice that failed half way gets no terminator: the client then knows the speech is
            # incomplete.
            if run.succeeded():
                self.wfile.write(struct.pack("<I", 0))

    def synthesize(self, body):
        with self.speaking(*parse_speech(body)) as run:
            rate = run.read_header()
            pcm = b"".join(run.pcm())
            if not run.succeeded():
                raise SynthesisFailed(run.failure())
        data = wav_file(rate, pcm)
        self.send_response(200)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def warmup(self, body):
        voices = body.get("voices")
        if not isinstance(voices, list):
            raise BadRequest("voices must be a list")
        if len(voices) > MAX_WARMUP_VOICES:
            raise BadRequest(f"more than {MAX_WARMUP_VOICES} voices")
        pairs = []
        for v in voices:
            if not isinstance(v, dict) or not isinstance(v.get("lang"), str) or not isinstance(v.get("voice"), str):
                raise BadRequest("each voice needs a lang and a voice")
            pairs.append((v["lang"], v["voice"]))
        answers = [{"lang": lang, "voice": voice, "ready": self.warm(lang, voice)} for lang, voice in pairs]
        self.send_json(200, {"ready": all(a["ready"] for a in answers), "voices": answers})

    def warm(self, lang, voice):
        """Speaks a word with the voice (reading espeak-ng's data for it) and says whether it worked."""
        if lang not in LANGUAGE_VOICES:
            return False
        try:
            with self.speaking(WARMUP_TEXT, lang, voice, 1) as run:
                run.read_header()
                heard = sum(len(pcm) for pcm in run.pcm())
                return run.succeeded() and heard > 0
        except SynthesisFailed:
            return False


POST_ROUTES = {
    "/synthesize-stream": Handler.synthesize_stream,
    "/synthesize": Handler.synthesize,
    "/warmup": Handler.warmup,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, espeak):
        self.espeak = espeak
        self.syntheses = threading.BoundedSemaphore(CONCURRENT_SYNTHESES)
        super().__init__(("127.0.0.1", port), Handler)


def port_number(text):
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"not a port: {text!r}")
    return int(text)


def watch_parent(interval=0.25):
    """Ends this process when the program that started it is gone, however that program ended."""
    parent = os.getppid()

    def watch():
        while True:
            if os.getppid() != parent:
                os._exit(0)
            time.sleep(interval)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def main():
    watch_parent()
    parser = argparse.ArgumentParser(description="Local text-to-speech server over espeak-ng.")
    parser.add_argument("--port", type=port_number, required=True)
    args = parser.parse_args()
    espeak = shutil.which("espeak-ng")
    if espeak is None:
        sys.exit("glimvoran: espeak-ng is not installed")
    try:
        server = Server(args.port, espeak)
    except OSError as e:
        sys.exit(f"glimvoran: cannot listen on 127.0.0.1:{args.port}: {e.strerror}")
    print(f"glimvoran: listening on 127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
