#!/usr/bin/env python3
"""corvane.exe --json, read with Python's own JSON parser.

    report_json_check.py BUILD-DIR SOURCE-DIR

A helper process holds two files on M: (one with a non-ASCII name, under an
image name with a non-ASCII character); the document must parse, have the
documented shape and list the helper with exactly its files. Exits 77 (a
skip for ctest) when the build's Wine prefix has no drive M:.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def fail(message, document=None):
    print("FAIL: " + message)
    if document is not None:
        print(document)
    sys.exit(1)


def check_shape(doc):
    if not isinstance(doc, dict) or set(doc) != {"drive", "result", "processes", "folders"}:
        fail("the document is not an object with drive, result, processes and folders", doc)
    if doc["drive"] != "M:":
        fail("drive is %r, not 'M:'" % doc["drive"])
    if doc["result"] is not True:
        fail("result is %r, not true" % doc["result"])
    if not isinstance(doc["processes"], list) or not isinstance(doc["folders"], list):
        fail("processes and folders are not arrays", doc)
    for p in doc["processes"]:
        if not isinstance(p, dict) or set(p) != {"pid", "image", "files"}:
            fail("a process is not an object with pid, image and files: %r" % (p,))
        if not isinstance(p["pid"], int) or isinstance(p["pid"], bool) or p["pid"] <= 0:
            fail("pid %r is not a positive integer" % (p["pid"],))
        if not isinstance(p["image"], str) or not isinstance(p["files"], list) or not p["files"]:
            fail("process %d has no image string or no files" % p["pid"])
        for f in p["files"]:
            if not isinstance(f, str) or f[:3].upper() != "M:\\":
                fail("process %d lists %r, not a path on M:" % (p["pid"], f))
    for f in doc["folders"]:
        if not isinstance(f, str) or f[:3].upper() != "M:\\":
            fail("folder %r is not a path on M:" % (f,))
    pids = [p["pid"] for p in doc["processes"]]
    if len(pids) != len(set(pids)):
        fail("a pid is listed twice", doc)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # The prefix is shared by both widths' trees; its folder is the third argument.
    wine_dir = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(build, "wine")
    env = dict(os.environ, CORVANE_WINE=wine_dir)
    wine_run = os.path.join(source, "scripts", "lib", "wine-run")
    bin_dir = os.path.join(build, "bin")
    drive_m = os.path.join(wine_dir, "prefix", "dosdevices", "m:")
    if not os.path.isdir(drive_m):
        print("SKIP: the Wine prefix of %s has no drive M: (run scripts/test)" % build)
        return SKIP

    name = "report-json-%d" % os.getpid()
    folder = os.path.join(os.path.realpath(drive_m), name)
    windows_folder = "M:\\" + name
    files = ["one.txt", "tw\u00f6 'quoted' & {braced}.txt"]
    image = "holder_j\u00e9son.exe"
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(os.path.join(bin_dir, "file_holder.exe"), os.path.join(bin_dir, image))
    # No events of these names exist, so the helper holds its files for
    # --exit-after milliseconds.
    holder = subprocess.Popen(
        [wine_run, os.path.join(bin_dir, image), "no-ready-event", "no-quit-event",
         "--exit-after", "90000"] + [windows_folder + "\\" + f for f in files],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        expected = sorted((windows_folder + "\\" + f for f in files), key=str.lower)
        deadline = time.time() + 60
        while True:
            # Output to a file, not a pipe: a wineserver started by this run
            # would keep a pipe open after corvane.exe has ended.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                status = subprocess.call([wine_run, os.path.join(bin_dir, "corvane.exe"), "M:",
                                          "--json"], env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
                out.seek(0)
                err.seek(0)
                raw, errors = out.read(), err.read()
            try:
                doc = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                fail("the output is not UTF-8 JSON (%s); exit status %d, standard error:\n%s"
                     % (error, status, errors.decode("utf-8", "replace")), raw)
            check_shape(doc)
            mine = [p for p in doc["processes"] if p["image"] == image]
            if mine and mine[0]["files"] == expected:
                break
            if time.time() > deadline:
                fail("the helper %s with %r is not listed" % (image, expected),
                     json.dumps(doc, indent=2, ensure_ascii=False))
            time.sleep(0.5)
        if status != 1:
            fail("exit status %d while a process holds files on M:, not 1" % status)
        order = [(p["image"].lower(), p["pid"]) for p in doc["processes"]]
        if order != sorted(order):
            fail("processes are not sorted by image name and pid", doc)
        print("OK: %d processes, %d folders; %s holds %r" % (
            len(doc["processes"]), len(doc["folders"]), image, expected))
        return 0
    finally:
        holder.terminate()
        holder.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)
        try:
            os.remove(os.path.join(bin_dir, image))
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
