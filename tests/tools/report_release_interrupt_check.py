#!/usr/bin/env python3
"""Ctrl-C at a terminal while `corvane.exe --close` waits for a program it
asked to close: the tool exits 130 and prints the actions taken so far.

    report_release_interrupt_check.py BUILD-DIR SOURCE-DIR [WINE-DIR]

A closing_holder.exe that ignores WM_CLOSE holds a file on M: (no events:
it ends by itself after --exit-after). corvane.exe runs on a
pseudo-terminal, so that Wine gives it a console on that terminal; the
check types Ctrl-C once the holder has been asked (it marks each WM_CLOSE
in a file), that is, during the step's 30 s wait. Exits 77 (a skip for
ctest) when the prefix has no drive M:.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

# The shared part is imported from the checkout, which gets no __pycache__.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_interrupt_check import ESCAPE, SKIP, fail, read_terminal  # noqa: E402

import pty  # noqa: E402


def run_to_file(wine_run, args, env):
    # Output to a file, not a pipe: a program that Wine starts on the side
    # would keep a pipe open after the tool has ended.
    with tempfile.TemporaryFile() as out:
        status = subprocess.call([wine_run] + args, env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        return status, out.read().decode("utf-8", "replace")


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    wine_dir = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(build, "wine")
    env = dict(os.environ, CORVANE_WINE=wine_dir)
    wine_run = os.path.join(source, "scripts", "lib", "wine-run")
    bin_dir = os.path.join(build, "bin")
    corvane = os.path.join(bin_dir, "corvane.exe")
    drive_m = os.path.join(wine_dir, "prefix", "dosdevices", "m:")
    if not os.path.isdir(drive_m):
        print("SKIP: the Wine prefix of %s has no drive M: (run scripts/test)" % build)
        return SKIP
    name = "report-release-interrupt-%d-%s" % (os.getpid(), os.path.basename(build))
    folder = os.path.join(os.path.realpath(drive_m), name)
    scope = "M:\\" + name
    mark = os.path.join(folder, "asked.mark")
    os.makedirs(folder, exist_ok=True)
    holder = subprocess.Popen(
        [wine_run, os.path.join(bin_dir, "closing_holder.exe"), "no-ready-event",
         "no-quit-event", "--exit-after", "120000", "--on-close", "ignore", "--title",
         "Stubborn", "--mark-close", scope + "\\asked.mark", scope + "\\held.txt"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Ready once the plan would ask its window.
        deadline = time.time() + 60
        while True:
            status, out = run_to_file(wine_run, [corvane, "--close", "--dry-run", scope], env)
            if "Stubborn" in out:
                break
            if holder.poll() is not None or time.time() > deadline:
                fail("the holder's window never showed in the plan (status %d)" % status,
                     out.encode())
            time.sleep(0.5)

        pid, fd = pty.fork()
        if pid == 0:
            os.execve(wine_run, [wine_run, corvane, "--close", "--wait=30", scope], env)
        sent = []

        def interrupt_once_asked(_):
            if not sent and os.path.exists(mark):
                os.write(fd, b"\x03")
                sent.append(time.time())

        status, output = read_terminal(fd, pid, interrupt_once_asked, seconds=90)
        if not sent:
            fail("the holder was never asked to close", output)
        took = time.time() - sent[0]
        if status != 130:
            fail("exit status %d after Ctrl-C, not 130" % status, output)
        text = ESCAPE.sub(b"", output).decode("utf-8", "replace")
        if "Interrupted; done so far:" not in text or "ask to close: " not in text:
            fail("the actions so far are not printed", output)
        if "Stubborn" not in text.split("Interrupted; done so far:")[1]:
            fail("the ask of the holder's window is not among them", output)
        if holder.poll() is not None:
            fail("the holder ended: the interrupted run went on to act")
        # Well before the wait's 30 s: the wait gave way to the interruption.
        if took > 20:
            fail("the tool took %.1f s to stop after Ctrl-C" % took, output)
        print("OK: 130 %.1f s after Ctrl-C, with the ask printed" % took)
    finally:
        if holder.poll() is None:
            # Ends the holder through the tool itself.
            run_to_file(wine_run, [corvane, "--close", "--end", "--yes", "--wait=2", scope], env)
        try:
            holder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
