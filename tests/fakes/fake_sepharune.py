#!/usr/bin/env python3
"""Stand-in for the streaming recognition server: speaks its line protocol, runs no model.

Started as the program starts the real server (script, --delay-ms N, --encoder-batch-ms N). The
test writes a scenario file (JSON) named by FAKE_SEPHARUNE_SCENARIO:
  "startup":  "ready" (default) | "close" (close stdout, then wait) | "silence" (write nothing)
  "first":    the first line as a JSON value (written compact, keys sorted)
  "first_raw": the first line as raw text instead (for lines that are not JSON)
  "pause":    true: after the first line, read nothing until SIGUSR1 arrives
  "linger":   true: stay when the input closes (only a signal ends it)
  "replies":  {"<type of a line read>": [action, ...]}; an action is {"send": value},
              {"echo": true} (the line read, unchanged), {"raw": text} or {"exit": code}
It logs JSON lines to FAKE_SEPHARUNE_LOG: {"argv": [...], "pid": N} first, then {"read": line}
for every line read. Standard library only.
"""
import json
import os
import signal
import sys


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

    def write(text):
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
        write(scenario["first_raw"])
    else:
        write(compact(scenario.get("first", {})))

    if scenario.get("pause"):
        signal.sigwait([signal.SIGUSR1])

    replies = scenario.get("replies", {})
    for line in sys.stdin:
        line = line.rstrip("\n")
        log.write(compact({"read": line}) + "\n")
        try:
            kind = json.loads(line).get("type")
        except (ValueError, AttributeError):
            kind = None
        for action in replies.get(kind, []):
            if "send" in action:
                write(compact(action["send"]))
            elif "echo" in action:
                write(line)
            elif "raw" in action:
                write(action["raw"])
            elif "exit" in action:
                sys.exit(action["exit"])
    if scenario.get("linger"):
        signal.sigwait([signal.SIGUSR1])


if __name__ == "__main__":
    main()
