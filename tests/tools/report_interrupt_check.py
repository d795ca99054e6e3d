#!/usr/bin/env python3
"""Ctrl-C at a terminal while corvane.exe scans: the scan stops, the bar goes
and the exit status is 130.

    report_interrupt_check.py BUILD-DIR SOURCE-DIR [WINE-DIR]

corvane.exe runs next to the stand-in DLL (bin/fake), whose "long" scan
lasts a minute unless it is cancelled, on a pseudo-terminal, so that Wine
gives it a console on that terminal; the check types Ctrl-C once the scan
has begun. Both the modern run (cancelled through the progress callback)
and the classic run (ended by the tool's handler) are checked. Exits 77 (a
skip for ctest) without the stand-in.
"""
import os
import pty
import re
import select
import shutil
import sys
import tempfile
import time

SKIP = 77
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def fail(message, output=b""):
    print("FAIL: " + message)
    if output:
        print(repr(output[-600:]))
    sys.exit(1)


def run_and_interrupt(wine_run, exe, args, env, log):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(wine_run, [wine_run, exe] + args, env)
    output = b""
    sent_at = None
    deadline = time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            output += data
        if sent_at is None and os.path.exists(log):
            with open(log) as calls:
                if "scanning" in calls.read().split("\n"):
                    os.write(fd, b"\x03")
                    sent_at = time.time()
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), output, sent_at


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # The prefix is shared by both widths' trees; its folder is the third argument.
    wine_dir = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(build, "wine")
    wine_run = os.path.join(source, "scripts", "lib", "wine-run")
    fake = os.path.join(build, "bin", "fake")
    if not os.path.exists(os.path.join(fake, "Corvane.dll")):
        print("SKIP: no stand-in DLL in %s" % fake)
        return SKIP
    exe = os.path.join(fake, "corvane.exe")
    shutil.copyfile(os.path.join(build, "bin", "corvane.exe"), exe)
    for mode_args in (["M:"], ["M:", "--classic"]):
        with tempfile.TemporaryDirectory() as temp:
            log = os.path.join(temp, "calls.log")
            env = dict(os.environ, CORVANE_WINE=wine_dir, CORVANE_FAKE_MODE="long",
                       CORVANE_FAKE_LOG=log)
            status, output, sent_at = run_and_interrupt(wine_run, exe, mode_args, env, log)
            shown = " ".join(mode_args)
            if sent_at is None:
                fail("%s: the scan never began" % shown, output)
            if status != 130:
                fail("%s: exit status %d after Ctrl-C, not 130" % (shown, status), output)
            text = ESCAPE.sub(b"", output)
            if b"Scanning M:" not in text:
                fail("%s: no bar was drawn on the terminal" % shown, output)
            last = re.split(rb"[\r\n]", text)[-1]
            if last.strip():
                fail("%s: the bar is left on the terminal: %r" % (shown, last), output)
            with open(log) as calls:
                lines = calls.read().split("\n")
            if "--classic" not in mode_args and "cancelled" not in lines:
                fail("%s: the scan was not cancelled through the callback: %r" % (shown, lines))
            print("OK: %s: 130 %.1f s after Ctrl-C, bar cleared" % (shown, time.time() - sent_at))
    return 0


if __name__ == "__main__":
    sys.exit(main())
