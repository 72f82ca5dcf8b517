"""A stand-in for the glimvoran text-to-speech server, for tests.

Serves GET /health, POST /synthesize-stream (the QVX1 framed PCM stream), POST /synthesize (a WAV
file) and POST /warmup on 127.0.0.1. It reads `control.json` from its working folder at every request
(a missing file means the defaults below) and appends every request, with its body, to
`requests.jsonl` there. Python standard library only.

Control keys:
  health_status       status of /health (200)
  hold                while true, every POST waits before answering (re-read every 20 ms)
  stream_status       status of /synthesize-stream (200)
  stream_hex          the stream body verbatim (hex) instead of the tone
  synth_status        status of /synthesize (200)
  wav_hex             the WAV body verbatim (hex) instead of the tone
  tone_hz, tone_seconds, rate   the tone spoken (440 Hz, 1 s, 24000 Hz)
  warmup_status       status of /warmup (200)
  warmup_answer       the /warmup answer (JSON); default confirms every voice asked for
"""
import argparse
import json
import math
import os
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.getcwd()
LOG_LOCK = threading.Lock()


def control():
    try:
        with open(os.path.join(HERE, "control.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def tone(c):
    rate = int(c.get("rate", 24000))
    hz = float(c.get("tone_hz", 440.0))
    n = int(rate * float(c.get("tone_seconds", 1.0)))
    samples = [int(0.5 * 32767 * math.sin(2 * math.pi * hz * i / rate)) for i in range(n)]
    return rate, struct.pack("<%dh" % n, *samples)


def stream_body(c):
    if "stream_hex" in c:
        return bytes.fromhex(c["stream_hex"])
    rate, pcm = tone(c)
    out = [b"QVX1", struct.pack("<I", rate)]
    for i in range(0, len(pcm), 4800):
        piece = pcm[i:i + 4800]
        out.append(struct.pack("<I", len(piece)) + piece)
    out.append(struct.pack("<I", 0))
    return b"".join(out)


def wav_body(c):
    if "wav_hex" in c:
        return bytes.fromhex(c["wav_hex"])
    rate, pcm = tone(c)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return (b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(pcm)) + b"WAVE" + b"fmt " +
            struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm)) + pcm)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self, body):
        with LOG_LOCK, open(os.path.join(HERE, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")

    def answer(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass

    def do_GET(self):
        if self.path == "/health":
            self.answer(int(control().get("health_status", 200)), b'{"ok":true}', "application/json")
        else:
            self.answer(404, b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.record(body)
        while control().get("hold"):
            time.sleep(0.02)
        c = control()
        if self.path == "/synthesize-stream":
            status = int(c.get("stream_status", 200))
            self.answer(status, stream_body(c) if status == 200 else b"")
        elif self.path == "/synthesize":
            status = int(c.get("synth_status", 200))
            self.answer(status, wav_body(c) if status == 200 else b"", "audio/wav")
        elif self.path == "/warmup":
            status = int(c.get("warmup_status", 200))
            if "warmup_answer" in c:
                answer = c["warmup_answer"]
            else:
                asked = json.loads(body).get("voices", [])
                answer = {"ready": True, "voices": [dict(v, ready=True) for v in asked]}
            self.answer(status, json.dumps(answer).encode(), "application/json")
        else:
            self.answer(404, b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    with open(os.path.join(HERE, "started.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"pid": os.getpid(), "port": args.port,
                            "env": {k: os.environ.get(k) for k in
                                    ("HF_HOME", "HF_HUB_OFFLINE", "PYTHONDONTWRITEBYTECODE",
                                     "PYTHONNOUSERSITE")}}) + "\n")
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
