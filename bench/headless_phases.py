#!/usr/bin/env python3
"""Runs the terminal installer and times its phases from its own output lines.

  headless_phases.py -- INSTALLER ARGS...

Prints one JSON object: the wall time of the whole run, the peak resident memory of the
installer (from wait4), and the seconds from one phase's first line to the next one's.
"""
import json
import os
import subprocess
import sys
import time

MARKS = [
    ("download", "Downloading Velmar Studio"),
    ("verify", "Verifying checksum"),
    ("extract", "Installing"),
    ("desktop", "Unpacked "),
    ("tools", "Setting up tools"),
    ("launch", "Starting Velmar Studio"),
    ("health", "Waiting for services"),
    ("end", None),
]

def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = {}
    lines = []
    for raw in child.stdout:
        now = time.monotonic() - start
        line = raw.decode("utf-8", "replace").rstrip("\n")
        lines.append(line)
        for name, text in MARKS:
            if text and name not in seen and line.startswith(text):
                seen[name] = now
    err = child.stderr.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    seen["end"] = wall
    order = [n for n, _ in MARKS if n in seen]
    phases = {a: round(seen[b] - seen[a], 3) for a, b in zip(order, order[1:])}
    print(json.dumps({
        "status": os.waitstatus_to_exitcode(status),
        "wall": round(wall, 3),
        "peak_kib": usage.ru_maxrss,
        "phases": phases,
        "stderr": err[-2000:] if os.waitstatus_to_exitcode(status) else "",
        "tail": lines[-3:],
    }))

main()
