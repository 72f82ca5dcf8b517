#!/usr/bin/env python3
"""Stand-in for the streaming recognition server: speaks its line protocol, runs no model.

Started as the program starts the real server (script, --delay-ms N, --encoder-batch-ms N). The
test writes a scenario file (JSON) named by FAKE_SEPHARUNE_SCENARIO:
  "startup":  "ready" (default) | "close" (close stdout, then wait) | "silence" (write nothing)
  "first":    the first line as a JSON value (written compact, keys sorted)
  "first_raw": the first line as raw text instead (for lines that are not JSON)
  "pause":    true: after the first line, read nothing until SIGUSR1 arrives
  "linger":   true: stay when the input closes (only a signal ends it)
  "quiet":    true: log no lines read (a benchmark's stream of audio)
  "replies":  {"<type of a line read>": [action, ...]}; an action is {"send": value},
              {"echo": true} (the line read, unchanged), {"raw": text} or {"exit": code}
  "sessions": [script, ...]: the script of each recognition session, in the order of its "start"
              line; a script maps "<type>" (every line of that type in the session) or "<type>#<n>"
              (its n-th such line, from 0; for "audio" that is its "sequence") to actions as above.
              In a sent value the strings "$session" and "$channel" become the session's own; an
              action with "after": seconds is sent that much later, without holding up the reading.
  "later_sessions": the script of every session past the "sessions" list.
It logs JSON lines to FAKE_SEPHARUNE_LOG: {"argv": [...], "pid": N} first, then {"read": line}
for every line read and {"sent": line} for every reply written (before it is written). Standard library only.
"""
import json
import os
import signal
import sys
import threading


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def main():
    scenario = {}
    path = os.environ.get("FAKE_SEPHARUNE_SCENARIO")
    if path:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    log = open(os.environ.get("FAKE_SEPHARUNE_LOG", os.devnull), "a", encoding="utf-8", buffering=1)
    log.write(compact({"argv": sys.argv, "pid": os.getpid()}) + "\n")
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    out = sys.stdout
    out_lock = threading.Lock()

    def write(text, logged=True):
        with out_lock:
            if logged and not scenario.get("quiet"):
                log.write(compact({"sent": text}) + "\n")
            out.write(text + "\n")
            out.flush()

    startup = scenario.get("startup", "ready")
    if startup == "close":
        os.close(1)
        sys.stdin.read()
        return
    if startup == "silence":
        signal.sigwait([signal.SIGUSR1])
        return
    if "first_raw" in scenario:
        write(scenario["first_raw"], False)
    else:
        write(compact(scenario.get("first", {})), False)

    if scenario.get("pause"):
        signal.sigwait([signal.SIGUSR1])

    replies = scenario.get("replies", {})
    scripts = scenario.get("sessions", [])
    sessions = {}  # session id -> {"script", "channel", "counts"}

    def fill(value, session):
        if isinstance(value, dict):
            return {k: fill(v, session) for k, v in value.items()}
        if isinstance(value, list):
            return [fill(v, session) for v in value]
        if value == "$session":
            return session["id"]
        if value == "$channel":
            return session["channel"]
        return value

    def run(actions, line, session=None):
        for action in actions:
            if "send" in action:
                text = compact(fill(action["send"], session) if session else action["send"])
                if "after" in action:
                    timer = threading.Timer(action["after"], write, [text])
                    timer.daemon = True
                    timer.start()
                else:
                    write(text)
            elif "echo" in action:
                write(line)
            elif "raw" in action:
                write(action["raw"])
            elif "exit" in action:
                out.flush()
                os._exit(action["exit"])

    for line in sys.stdin:
        line = line.rstrip("\n")
        if not scenario.get("quiet"):
            with out_lock:
                log.write(compact({"read": line}) + "\n")
        try:
            message = json.loads(line)
            kind = message.get("type")
        except (ValueError, AttributeError):
            message, kind = {}, None
        run(replies.get(kind, []), line)
        sid = message.get("session_id") if isinstance(message, dict) else None
        if kind == "start" and isinstance(sid, str) and sid not in sessions:
            index = len(sessions)
            sessions[sid] = {"id": sid, "channel": message.get("channel"), "counts": {},
                             "script": scripts[index] if index < len(scripts)
                             else scenario.get("later_sessions", {})}
        session = sessions.get(sid) if isinstance(sid, str) else None
        if session is not None and kind is not None:
            n = session["counts"].get(kind, 0)
            session["counts"][kind] = n + 1
            run(session["script"].get(kind, []) + session["script"].get(f"{kind}#{n}", []), line, session)
    if scenario.get("linger"):
        signal.sigwait([signal.SIGUSR1])


if __name__ == "__main__":
    main()
