#!/usr/bin/env python3
"""corvane.exe --json, read with Python's own JSON parser.

    report_json_check.py BUILD-DIR SOURCE-DIR

A helper process holds two files on M: (one with a non-ASCII name, under an
image name with a non-ASCII character); the document must parse, have the
documented shape and list the helper with exactly its files, each a file.
The stand-in DLL's document, with every kind of use, must parse and carry
each kind. Exits 77 (a
skip for ctest) when the build's Wine prefix has no drive M:.
"""
import json
import os
import re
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


KINDS = {"file", "directory", "image", "module", "mapped", "volume", "open"}
# Schema 3: every key of schema 2, and those the version-2 result added.
DOCUMENT_KEYS = {"schema", "scope", "drive", "whole_disk", "result", "complete", "processes", "folders",
                 "unseen", "counts", "debug_privilege", "incomplete", "kernel_file_handles",
                 "remote_opens"}
PROCESS_KEYS = {"pid", "session", "image", "image_path", "files", "uses", "start_time", "parent",
                "user", "app_name", "services", "app_type", "flags"}
APP_TYPES = {"unknown", "main_window", "other_window", "service", "shell", "console", "critical"}
FLAGS = {"elevated", "wow64", "other_session", "critical"}
REASONS = {"unseen", "protected", "timed_out", "unresolved", "not_duplicated", "modules_unread",
           "folders", "kernel", "remote"}
COUNT_KEYS = {"handles", "file_handles", "not_duplicated", "timed_out", "unresolved",
              "modules_unread"}


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def check_details(p, classic):
    """The version-2 fields of one process: null without them."""
    if classic:
        if any(p[k] is not None for k in ("start_time", "parent", "user", "app_name", "services",
                                          "app_type", "flags")):
            fail("process %d has version-2 fields under --classic: %r" % (p["pid"], p))
        return
    if p["start_time"] is not None and not re.match(
            r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", p["start_time"]):
        fail("process %d has start_time %r, not ISO 8601 UTC" % (p["pid"], p["start_time"]))
    if p["parent"] is not None and not is_count(p["parent"]):
        fail("process %d has parent %r" % (p["pid"], p["parent"]))
    if not isinstance(p["user"], str) or not isinstance(p["app_name"], str) or \
            (p["image"] and not p["app_name"]):
        fail("process %d has user %r, app_name %r" % (p["pid"], p["user"], p["app_name"]))
    if not isinstance(p["services"], list) or not all(
            isinstance(s, dict) and set(s) == {"name", "display_name"} and
            all(isinstance(v, str) for v in s.values()) for s in p["services"]):
        fail("process %d has services %r" % (p["pid"], p["services"]))
    if p["app_type"] not in APP_TYPES:
        fail("process %d has app_type %r" % (p["pid"], p["app_type"]))
    if not isinstance(p["flags"], dict) or set(p["flags"]) != FLAGS or \
            not all(v is None or isinstance(v, bool) for v in p["flags"].values()):
        fail("process %d has flags %r" % (p["pid"], p["flags"]))
    for u in p["uses"]:
        if not is_count(u["handles"]) or not is_count(u["access"]):
            fail("process %d has a use without handles and access: %r" % (p["pid"], u))


def check_shape(doc, classic, v1=False):
    """The documented shape of schema 3; under --classic the fields that the
    classic run cannot fill are null, "" or [], and so are the version-2
    fields when the DLL wrote a version-1 result (`v1`)."""
    if not isinstance(doc, dict) or set(doc) != DOCUMENT_KEYS:
        fail("the document does not have exactly the keys %s" % sorted(DOCUMENT_KEYS), doc)
    if doc["schema"] != 3:
        fail("schema is %r, not 3" % doc["schema"])
    if classic or v1:
        if doc["incomplete"] is not None or doc["kernel_file_handles"] is not None or \
                doc["remote_opens"] is not None:
            fail("incomplete, kernel_file_handles or remote_opens set without a version-2 result",
                 doc)
    elif not isinstance(doc["incomplete"], list) or not set(doc["incomplete"]) <= REASONS or \
            not is_count(doc["kernel_file_handles"]) or not isinstance(doc["remote_opens"], list):
        fail("incomplete, kernel_file_handles or remote_opens is malformed", doc)
    if doc["drive"] != "M:" or not doc["scope"].upper().startswith("M:"):
        fail("drive %r or scope %r is not M:" % (doc["drive"], doc["scope"]))
    if doc["result"] is not True:
        fail("result is %r, not true" % doc["result"])
    if classic:
        if doc["complete"] is not None or doc["counts"] is not None or \
                doc["debug_privilege"] is not None or doc["unseen"] != []:
            fail("a classic document has complete, counts or debug_privilege set", doc)
    else:
        if not isinstance(doc["complete"], bool) or not isinstance(doc["debug_privilege"], bool):
            fail("complete or debug_privilege is not a boolean", doc)
        if not isinstance(doc["counts"], dict) or set(doc["counts"]) != COUNT_KEYS or \
                not all(is_count(v) for v in doc["counts"].values()):
            fail("counts is not an object of the six counts", doc)
    if not isinstance(doc["processes"], list) or not isinstance(doc["folders"], list) or \
            not isinstance(doc["unseen"], list):
        fail("processes, folders and unseen are not arrays", doc)
    for p in doc["processes"]:
        if not isinstance(p, dict) or set(p) != PROCESS_KEYS:
            fail("a process does not have exactly the keys %s: %r" % (sorted(PROCESS_KEYS), p))
        if not is_count(p["pid"]) or p["pid"] == 0:
            fail("pid %r is not a positive integer" % (p["pid"],))
        if (p["session"] is None) != classic or (not classic and not is_count(p["session"])):
            fail("process %d has session %r" % (p["pid"], p["session"]))
        if not isinstance(p["image"], str) or not isinstance(p["image_path"], str):
            fail("process %d has no image or image_path string" % p["pid"])
        if not isinstance(p["uses"], list) or not p["uses"]:
            fail("process %d has no uses" % p["pid"])
        for u in p["uses"]:
            if not isinstance(u, dict) or set(u) != {"path", "kinds", "handles", "access"}:
                fail("process %d has a use %r that is not {path, kinds, handles, access}"
                     % (p["pid"], u))
            if not isinstance(u["path"], str) or u["path"][:2].upper() != "M:":
                fail("process %d uses %r, not a path on M:" % (p["pid"], u["path"]))
            if not isinstance(u["kinds"], list) or not set(u["kinds"]) <= KINDS or \
                    (classic and u["kinds"]) or (not classic and not u["kinds"]):
                fail("process %d has kinds %r for %r" % (p["pid"], u["kinds"], u["path"]))
        check_details(p, classic or v1)
        if p["files"] != [u["path"] for u in p["uses"]]:
            fail("process %d: files %r are not the paths of its uses" % (p["pid"], p["files"]))
    for f in doc["folders"]:
        if not isinstance(f, str) or f[:3].upper() != "M:\\":
            fail("folder %r is not a path on M:" % (f,))
    for u in doc["unseen"]:
        if not isinstance(u, dict) or set(u) != {"pid", "image", "error", "protected"} or \
                not is_count(u["pid"]) or not is_count(u["error"]) or \
                not isinstance(u["protected"], bool) or not isinstance(u["image"], str):
            fail("an unseen entry is not {pid, image, error, protected}: %r" % (u,))
    pids = [p["pid"] for p in doc["processes"]]
    if len(pids) != len(set(pids)):
        fail("a pid is listed twice", doc)


def run_json(wine_run, exe, args, env):
    # Output to a file, not a pipe: a wineserver started by this run would
    # keep a pipe open after corvane.exe has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.call([wine_run, exe] + args, env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
        out.seek(0)
        err.seek(0)
        raw, errors = out.read(), err.read()
    try:
        return status, json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        fail("the output is not UTF-8 JSON (%s); exit status %d, standard error:\n%s"
             % (error, status, errors.decode("utf-8", "replace")), raw)


def check_stand_in(wine_run, build, env):
    """Every kind, through the stand-in DLL: each use with the kinds it was
    given, the protected process in unseen."""
    fake = os.path.join(build, "bin", "fake")
    if not os.path.exists(os.path.join(fake, "Corvane.dll")):
        return
    exe = os.path.join(fake, "corvane.exe")
    shutil.copyfile(os.path.join(build, "bin", "corvane.exe"), exe)
    status, doc = run_json(wine_run, exe, ["M:", "--json"], dict(env, CORVANE_FAKE_MODE="found"))
    check_shape(doc, classic=False, v1=True)
    kinds = {u["path"]: sorted(u["kinds"]) for p in doc["processes"] for u in p["uses"]}
    expected = {"M:\\": ["volume"], "M:\\data.bin": ["file", "mapped"],
                "M:\\app": ["directory"], "M:\\app\\app.exe": ["image"],
                "M:\\app\\lib.dll": ["module"], "M:\\\u65e5\u672c\\\u30d5\u30a1\u30a4\u30eb.txt": ["file"]}
    for path, want in expected.items():
        if kinds.get(path) != want:
            fail("the stand-in's %r has kinds %r, not %r" % (path, kinds.get(path), want), doc)
    if not any(len(path) > 259 for path in kinds):
        fail("the long path is not whole", doc)
    if status != 1 or doc["complete"] is not True or \
            doc["unseen"] != [{"pid": 9, "image": "MsMpEng.exe", "error": 5, "protected": True}]:
        fail("status %d, complete %r, unseen %r" % (status, doc["complete"], doc["unseen"]))
    print("OK: the stand-in's document has every kind")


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

    check_stand_in(wine_run, build, env)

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
            status, doc = run_json(wine_run, os.path.join(bin_dir, "corvane.exe"),
                                   ["M:", "--json"], env)
            check_shape(doc, classic=False)
            mine = [p for p in doc["processes"] if p["image"] == image]
            if mine and mine[0]["files"] == expected:
                kinds = [u["kinds"] for u in mine[0]["uses"]]
                if kinds != [["file"], ["file"]]:
                    fail("the helper's files have kinds %r, not file" % (kinds,), doc)
                # The helper's own version resource, and its read-write handles.
                if mine[0]["app_name"] != "Corvane test file holder" or \
                        mine[0]["app_type"] != "console" or mine[0]["start_time"] is None:
                    fail("the helper's details are wrong", mine[0])
                if [u["handles"] for u in mine[0]["uses"]] != [1, 1] or \
                        not all(u["access"] & 0x2 for u in mine[0]["uses"]):
                    fail("the helper's handles do not say they may write", mine[0])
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
