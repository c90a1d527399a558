#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and answers its questions.

  pty_drive.py SCRIPT_JSON [COLUMNS] -- PROGRAM ARGS...

SCRIPT_JSON is a list of [expected text, answer] pairs, taken in order: once the
expected text has appeared on the terminal, the answer is typed ("\\u0003" is Ctrl-C, which
the terminal turns into SIGINT). The terminal is COLUMNS wide (80 unless given) and 24 rows
high. Prints one JSON object: {"status": exit status, "screen": everything the terminal
showed, "answered": pairs answered, "echo": whether the terminal echoes typed text after
the program ended}. Gives up after 120 s. With PTY_DRIVE_SCREEN set, what the terminal
shows is also appended to that file as it comes, for a test to watch.
"""
import fcntl
import json
import os
import select
import struct
import sys
import termios
import time

def main():
    sep = sys.argv.index("--")
    script = json.loads(sys.argv[1])
    argv = sys.argv[sep + 1:]
    columns = int(sys.argv[2]) if sep > 2 else 80
    # The terminal's slave side stays open here too, so that its modes can be read after the
    # program has ended.
    master, slave = os.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        os.execv(argv[0], argv)
    screen = b""
    watched = os.environ.get("PTY_DRIVE_SCREEN")
    seen_upto = 0
    deadline = time.monotonic() + 120
    step = 0
    status = None
    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            screen += chunk
            if watched and chunk:
                with open(watched, "ab") as f:
                    f.write(chunk)
        while step < len(script):
            want = script[step][0].encode()
            at = screen.find(want, seen_upto)
            if at < 0:
                break
            seen_upto = at + len(want)
            os.write(master, script[step][1].encode())
            step += 1
        # With the slave open here, the end of the program shows as its exit, not as EOF.
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            # What it wrote last is still in the terminal.
            while select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
            break
    if status is None:
        os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
    echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    code = os.waitstatus_to_exitcode(status)
    print(json.dumps({"status": code, "screen": screen.decode("utf-8", "replace"), "answered": step, "echo": echo}))

main()
