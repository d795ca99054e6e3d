#!/usr/bin/env python3
"""scripts/report on a terminal of 40 columns, as a person uses it: the bar
fits the terminal, Ctrl-C (and Ctrl-\\) leaves a clean line and exits 130, and --wait
redraws what holds the drive in place.

    report_terminal_check.py SOURCE-DIR BUILD-DIR

The script runs corvane.exe next to the stand-in DLL (CORVANE_REPORT_EXE),
whose "long" scan lasts a minute unless it is cancelled and whose "found"
scan always finds holders, on a pseudo-terminal. Exits 77 (a skip for
ctest) without the stand-in.
"""
import os
import pty
import re
import shutil
import struct
import sys
import tempfile
import time
import fcntl
import termios

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from report_interrupt_check import read_terminal  # noqa: E402

SKIP = 77
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def fail(message, output=b""):
    print("FAIL: " + message)
    if output:
        print(repr(output[-1500:]))
    sys.exit(1)


def run_on_terminal(argv, env, columns, rows, on_tick=lambda fd, output: None, seconds=60):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return read_terminal(fd, pid, lambda output: on_tick(fd, output), seconds)


def screen(output, columns, rows):
    """The terminal's text once `output` has been drawn: enough of a
    terminal for what Wine's console writes (cursor moves, erasing)."""
    lines = [[" "] * columns for _ in range(rows)]
    row = col = 0
    i = 0
    text = output.decode("utf-8", "replace")
    data = text.encode("utf-32-le")
    chars = [data[k:k + 4].decode("utf-32-le") for k in range(0, len(data), 4)]
    while i < len(chars):
        c = chars[i]
        if c == "\x1b" and i + 1 < len(chars) and chars[i + 1] == "[":
            j = i + 2
            while j < len(chars) and not chars[j].isalpha():
                j += 1
            params, final = "".join(chars[i + 2:j]), chars[j] if j < len(chars) else ""
            numbers = [int(p) for p in params.replace("?", "").split(";") if p.isdigit()]
            n = numbers[0] if numbers else 1
            if final == "A":
                row = max(0, row - n)
            elif final == "B":
                row = min(rows - 1, row + n)
            elif final == "C":
                col = min(columns - 1, col + n)
            elif final == "D":
                col = max(0, col - n)
            elif final == "H":
                row = (numbers[0] if numbers else 1) - 1
                col = (numbers[1] if len(numbers) > 1 else 1) - 1
            elif final == "K":
                for k in range(col, columns):
                    lines[row][k] = " "
            elif final == "J":
                for r in range(row + 1, rows):
                    lines[r] = [" "] * columns
                for k in range(col, columns):
                    lines[row][k] = " "
            i = j + 1
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            row += 1
            if row == rows:
                lines.pop(0)
                lines.append([" "] * columns)
                row = rows - 1
        elif c >= " ":
            if col == columns:
                col = 0
                row += 1
                if row == rows:
                    lines.pop(0)
                    lines.append([" "] * columns)
                    row = rows - 1
            lines[row][col] = c
            col += 1
        i += 1
    return ["".join(line).rstrip() for line in lines]


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    fake = os.path.join(build, "bin", "fake", "Corvane.dll")
    if not os.path.exists(fake):
        print("SKIP: no stand-in DLL at %s" % fake)
        return SKIP
    report = os.path.join(source, "scripts", "report")
    with tempfile.TemporaryDirectory() as temp:
        shutil.copyfile(os.path.join(build, "bin", "corvane.exe"), os.path.join(temp, "corvane.exe"))
        shutil.copyfile(fake, os.path.join(temp, "Corvane.dll"))
        log = os.path.join(temp, "calls.log")
        env = dict(os.environ, CORVANE_REPORT_EXE=os.path.join(temp, "corvane.exe"),
                   CORVANE_FAKE_LOG=log)
        env.pop("COLUMNS", None)

        # Ctrl-C while the bar is drawn, at 40 columns, with and without
        # --wait; and Ctrl-\, the terminal's other interrupt, with which Wine
        # ends a program at once (no handler runs, nothing is cleared).
        for key, args in ((b"\x03", ["M:"]), (b"\x03", ["--wait=30", "M:"]), (b"\x1c", ["M:"])):
            shown = " ".join(args) + (" (Ctrl-\\)" if key == b"\x1c" else "")
            if os.path.exists(log):
                os.remove(log)
            sent = []

            def interrupt_once_scanning(fd, _):
                if not sent and os.path.exists(log):
                    with open(log) as calls:
                        if "scanning" in calls.read().split("\n"):
                            os.write(fd, key)
                            sent.append(time.time())

            status, output = run_on_terminal([report] + args, dict(env, CORVANE_FAKE_MODE="long"),
                                             40, 24, interrupt_once_scanning)
            if not sent:
                fail("%s: the scan never began" % shown, output)
            if status != 130:
                fail("%s: exit status %d after the key, not 130" % (shown, status), output)
            text = ESCAPE.sub(b"", output).replace(b"^C", b"").replace(b"^\\", b"")
            drawings = [d for d in re.split(rb"[\r\n]", text) if d.strip()]
            if not any(d.startswith(b"Scanning M:") for d in drawings):
                fail("%s: no bar was drawn on the terminal" % shown, output)
            wide = [d for d in drawings if len(d) > 40]
            if wide:
                fail("%s: the bar is wider than the terminal's 40 columns: %r" % (shown, wide[0]),
                     output)
            last = re.split(rb"[\r\n]", ESCAPE.sub(b"", output))[-1]
            if last.strip():
                fail("%s: the line is not clean after the key: %r" % (shown, last), output)
            with open(log) as calls:
                logged = calls.read().split("\n")
            if key == b"\x03" and "cancelled" not in logged:
                fail("%s: the scan was not cancelled through the callback (calls: %r)"
                     % (shown, logged), output)
            print("OK: %s: 130 %.1f s after the key, bar within 40 columns, line clean"
                  % (shown, time.time() - sent[0]))

        # --wait redraws in place: one table on the screen, whatever the
        # number of scans, and the countdown gone once the time is up.
        columns, rows = 40, 100
        status, output = run_on_terminal([report, "--wait=3", "M:"],
                                         dict(env, CORVANE_FAKE_MODE="found"), columns, rows)
        if status != 1:
            fail("--wait=3: exit status %d, not 1 (still held)" % status, output)
        lines = screen(output, columns, rows)
        headers = [line for line in lines if line.startswith("PID  IMAGE")]
        if output.count(b"Waiting for M:") < 2:
            fail("--wait=3: fewer than two countdowns were drawn", output)
        if len(headers) != 1 or any(line.startswith("Waiting for") for line in lines):
            fail("--wait=3: not redrawn in place:\n" + "\n".join(lines), output)
        print("OK: --wait=3 redrawn in place (one table on the screen)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
