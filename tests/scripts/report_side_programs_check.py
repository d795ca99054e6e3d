#!/usr/bin/env python3
"""scripts/report while programs that Wine starts on the side hold the
tool's descriptors, and when its run is not whole.

    report_side_programs_check.py SOURCE-DIR BIN-DIR WINE-DIR

Runs on a Wine prefix and server of its own (its registry copied from the
prefix in WINE-DIR, its drive C: shared with it, its own M:), so that its
server has just started and may be stopped:
- on a terminal, a report whose tool starts the desktop (explorer.exe
  /desktop inherits the tool's terminal and the script's filter pipe)
  while a holder with a window keeps that desktop alive: the script ends
  as soon as the tool has, and names the holders;
- Wine losing the tool in its start-up (scripted): started again, up to
  three tries;
- the server replaced under a running report, and a tool that Wine cannot
  start: exit status 2, no answer on standard output, one sentence on
  standard error.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_terminal_check import run_on_terminal  # noqa: E402

# A bound for the script's end after the tool's, far above the 0.2 s it
# takes, far below the minutes a side program holds the descriptors.
BOUND_S = 5.0


def fail(message, output=b""):
    print("FAIL: " + message)
    if output:
        print(output[-1500:].decode("utf-8", "replace") if isinstance(output, bytes) else output)
    sys.exit(1)


def processes(prefix, word):
    """Pids of the prefix's processes whose command line holds `word`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ")
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if word.encode() in cmdline and ("WINEPREFIX=" + prefix).encode() in environ:
            found.append(int(entry))
    return found


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return False


def private_prefix(shared_wine, wine_dir):
    shared = os.path.join(shared_wine, "prefix")
    prefix = os.path.join(wine_dir, "prefix")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.symlink(os.path.join(shared, "drive_c"), os.path.join(prefix, "drive_c"))
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        if os.path.exists(os.path.join(shared, name)):
            shutil.copy2(os.path.join(shared, name), os.path.join(prefix, name))
    os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
    os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
    os.symlink(os.path.join(shared_wine, "locale"), os.path.join(wine_dir, "locale"))
    return prefix


def main():
    source, bin_dir, shared_wine = (os.path.abspath(a) for a in sys.argv[1:4])
    report = os.path.join(source, "scripts", "report")
    wine_run = os.path.join(source, "scripts", "lib", "wine-run")
    temp = tempfile.mkdtemp(prefix="corvane-side-")
    wine_dir = os.path.join(temp, "wine")
    prefix = private_prefix(shared_wine, wine_dir)
    env = dict(os.environ, CORVANE_WINE=wine_dir, WINEPREFIX=prefix)
    for name in ("CORVANE_REPORT_EXE", "COLUMNS", "CORVANE_STATUS_FILE"):
        env.pop(name, None)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The drives, with no server started yet.
        subprocess.run(["bash", "-c", 'source "$1/scripts/lib/env.sh"; ensure_prefix', "-", source],
                       env=env, check=True, **quiet)
        drive_m = os.path.join(wine_dir, "drives", "m")
        os.makedirs(os.path.join(drive_m, "side"))
        # A holder without a window starts the server; it never needs the
        # desktop, and the report's tool starts it.
        subprocess.Popen(["setsid", wine_run, os.path.join(bin_dir, "file_holder.exe"), "no-ready",
                          "no-quit", "--exit-after", "120000", "M:\\side\\held.txt"], env=env, **quiet)
        if not wait_for(lambda: os.path.exists(os.path.join(drive_m, "side", "held.txt")), 30):
            fail("the holder did not open its file")
        # Wine's first start of the prefix runs wineboot, whose desktop ends
        # about a second after it.
        if not wait_for(lambda: not processes(prefix, "explorer.exe"), 30):
            fail("the desktop runs before the report: the case is not the one under test")

        # On a terminal, --wait: once the tool has started the desktop, a
        # holder with a window keeps it alive past the tool's end. On a
        # loaded machine the holder may come up only after the tool has
        # ended, and the desktop with it: that run did not set up the case,
        # so it is run again with a longer wait (after the holder and the
        # desktop have gone). A wrong status or a late end fails at once.
        for wait in (4, 10, 20):
            started_holder = []
            tool_seen, tool_ended, desktop_after_tool = [], [], []

            def start_window_holder(fd, output):
                if not started_holder and processes(prefix, "explorer.exe"):
                    subprocess.Popen(["setsid", wine_run,
                                      os.path.join(bin_dir, "window_holder.exe"), "120000",
                                      "M:\\side\\window.txt"], env=env, **quiet)
                    started_holder.append(time.time())
                tools = processes(prefix, "corvane.exe")
                if tools:
                    tool_seen.extend(tools)
                elif tool_seen and not tool_ended:
                    tool_ended.append(time.time())
                    desktop_after_tool.extend(processes(prefix, "explorer.exe"))

            status, output = run_on_terminal([report, "--wait=%d" % wait, "M:\\side"], env, 80,
                                             40, start_window_holder, seconds=60 + wait)
            ended = time.time()
            if not started_holder:
                fail("the report's tool never started the desktop", output)
            if not tool_ended:
                fail("the tool's end was not seen", output)
            after = ended - tool_ended[0]
            if status != 1 or b"file_holder.exe" not in output:
                fail("exit status %d, not 1 with the holder listed" % status, output)
            if after > BOUND_S:
                fail("scripts/report ended %.2f s after its tool (bound %.1f s)"
                     % (after, BOUND_S), output)
            # (The desktop started by the tool is in the terminal's session,
            # and goes when the script, that session's leader here, ends.)
            if desktop_after_tool:
                break
            print("note: --wait=%d: the window holder came up after the tool had ended; "
                  "again with a longer wait" % wait)
            for pid in processes(prefix, "window_holder.exe"):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            if not wait_for(lambda: not processes(prefix, "explorer.exe"), 30):
                fail("the desktop outlived its window holder")
        else:
            fail("the desktop ended with the tool in every run: the case is not the one under test")
        print("OK: terminal, --wait=%d: ended %.3f s after its tool, while the desktop it "
              "started lives on" % (wait, after))

        # The same without --wait and without a terminal: output to files.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            began = time.time()
            status = subprocess.call([report, "M:\\side"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
            took = time.time() - began
            out.seek(0)
            text = out.read()
        if status != 1 or b"file_holder.exe" not in text:
            fail("files: exit status %d, not 1 with the holder listed" % status, text)
        print("OK: files: %.3f s in all" % took)

        # Wine loses the tool in its start-up: its start.exe answers as Wine 8
        # does for ERROR_INTERNAL_ERROR, scripted in a stand-in `wine` for the
        # first LOSE starts of corvane.exe. Lost once, the next try is the
        # answer; lost every time, the third try's failure is the one sentence.
        fake = os.path.join(temp, "lost-start")
        os.makedirs(fake)
        with open(os.path.join(fake, "wine"), "w") as f:
            f.write('#!/bin/sh\n'
                    'case "$*" in *corvane.exe*)\n'
                    '  n=$(($(cat "$LOST_STARTS") + 1)); echo $n >"$LOST_STARTS"\n'
                    '  if [ $n -le $LOSE ]; then\n'
                    "    printf 'Application could not be started, or no application associated "
                    "with the specified file.\\r\\nShellExecuteEx failed: Internal error.\\r\\n\\r\\n'\n"
                    '    exit 1\n'
                    '  fi ;;\n'
                    'esac\n'
                    'exec "$REAL_WINE" "$@"\n')
        os.chmod(os.path.join(fake, "wine"), 0o755)
        starts = os.path.join(fake, "starts")
        for lose, want_status, want_starts in ((1, 1, 2), (3, 2, 3)):
            with open(starts, "w") as f:
                f.write("0\n")
            lost_env = dict(env, PATH=fake + os.pathsep + env["PATH"], LOSE=str(lose),
                            LOST_STARTS=starts, REAL_WINE=shutil.which("wine"))
            result = subprocess.run([report, "M:\\side"], env=lost_env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120)
            with open(starts) as f:
                started = int(f.read())
            errors = result.stderr.decode("utf-8", "replace").splitlines()
            if want_status == 1:
                good = result.returncode == 1 and b"file_holder.exe" in result.stdout and \
                    b"ShellExecuteEx" not in result.stdout and not errors
            else:
                good = result.returncode == 2 and not result.stdout and len(errors) == 1 and \
                    "could not start" in errors[0] and "(Internal error)" in errors[0]
            if not good or started != want_starts:
                fail("lost %d start(s): status %d after %d starts, output %r, error %r"
                     % (lose, result.returncode, started, result.stdout, result.stderr))
        print("OK: lost starts: tried again, and after three said so")

        # The server replaced under a running report.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            run = subprocess.Popen([report, "--wait=60", "M:\\side"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            if not wait_for(lambda: processes(prefix, "corvane.exe"), 30):
                fail("the report's tool never ran")
            # Another server in its place; every program of the old one ends.
            for server in processes(prefix, "wineserver"):
                os.kill(server, 9)
            wait_for(lambda: not processes(prefix, "wineserver"), 10)
            orphans = [p for p in processes(prefix, "") if p != run.pid]
            subprocess.run(["wineserver", "-p10"], env=env, **quiet)
            status = run.wait(60)
            for pid in orphans:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            out.seek(0)
            err.seek(0)
            text, errors = out.read(), err.read().decode("utf-8", "replace")
        lines = errors.splitlines()
        if status != 2 or text or len(lines) != 1 or "Wine server of %s" % prefix not in lines[0]:
            fail("replaced server: status %d, output %r, error %r" % (status, text, errors))
        print("OK: replaced server: %s" % lines[0])

        # A tool that Wine cannot start.
        bad = os.path.join(temp, "corvane.exe")
        with open(bad, "w") as f:
            f.write("not a program\n")
        result = subprocess.run([report, "M:"], env=dict(env, CORVANE_REPORT_EXE=bad),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        if result.returncode != 2 or result.stdout or len(lines) != 1 or \
                "could not start" not in lines[0]:
            fail("no tool: status %d, output %r, error %r"
                 % (result.returncode, result.stdout, result.stderr))
        print("OK: no tool: %s" % lines[0])
    finally:
        # A server killed outright leaves some of its programs behind,
        # orphaned: every process of the prefix goes.
        subprocess.run(["wineserver", "-k"], env=env, **quiet)
        for pid in processes(prefix, ""):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(temp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
