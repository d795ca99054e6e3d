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


def read_terminal(fd, pid, on_tick, seconds=60):
    """What the child writes to the terminal until it has ended, and then
    what the terminal still holds: the end of file may never come, for a
    program that Wine starts on the side (the desktop) keeps the terminal
    open. on_tick(output) runs every 50 ms or so. Returns the child's exit
    status and the output."""
    output = b""
    status = None
    deadline = time.time() + seconds
    while time.time() < deadline:
        on_tick(output)
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if data:
                output += data
                continue
        if status is not None:
            break  # ended, and nothing more to read
        ended, wait_status = os.waitpid(pid, os.WNOHANG)
        if ended:
            status = os.waitstatus_to_exitcode(wait_status)
            deadline = min(deadline, time.time() + 2)
        elif ready:
            time.sleep(0.05)  # the terminal hung up; the child is ending
    if status is None:
        os.kill(pid, 9)
        _, wait_status = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(wait_status)
    os.close(fd)
    return status, output


def run_and_interrupt(wine_run, exe, args, env, log):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(wine_run, [wine_run, exe] + args, env)
    sent = []

    def interrupt_once_scanning(_):
        if not sent and os.path.exists(log):
            with open(log) as calls:
                if "scanning" in calls.read().split("\n"):
                    os.write(fd, b"\x03")
                    sent.append(time.time())

    status, output = read_terminal(fd, pid, interrupt_once_scanning)
    return status, output, sent[0] if sent else None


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
