#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and answers its questions.

  pty_drive.py SCRIPT_JSON [COLUMNS] -- PROGRAM ARGS...

SCRIPT_JSON is a list of [expected text, answer] pairs, taken in order: once the
expected text has appeared on the terminal, the answer is typed. The terminal is COLUMNS
wide (80 unless given) and 24 rows high. Prints one JSON object:
{"status": exit status, "screen": everything the terminal showed}. Gives up after 120 s.
"""
import fcntl
import json
import os
import struct
import termios
import pty
import select
import sys
import time

def main():
    sep = sys.argv.index("--")
    script = json.loads(sys.argv[1])
    argv = sys.argv[sep + 1:]
    columns = int(sys.argv[2]) if sep > 2 else 80
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    screen = b""
    seen_upto = 0
    deadline = time.monotonic() + 120
    step = 0
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
        while step < len(script):
            want = script[step][0].encode()
            at = screen.find(want, seen_upto)
            if at < 0:
                break
            seen_upto = at + len(want)
            os.write(fd, script[step][1].encode())
            step += 1
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print(json.dumps({"status": code, "screen": screen.decode("utf-8", "replace"), "answered": step}))

main()
