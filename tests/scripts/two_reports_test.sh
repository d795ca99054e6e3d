#!/usr/bin/env bash
# Two scripts/report runs at once on the one prefix, while a helper holds a
# file on M:: both must exit 1 and list the file; a third, killed midway,
# exits 2. (Before the set-up lock and
# the lingering wineserver, the first to finish stopped the server, and the
# other's run ended with status 0 and nothing listed.)
#   two_reports_test.sh SOURCE-DIR BIN-DIR-WITH-FILE-HOLDER
set -uo pipefail
root=$1
bin=$2
source "$root/scripts/lib/env.sh"
fail() { echo "two reports: FAILED: $*"; exit 1; }

drive_m=$(readlink -f "$WINEPREFIX/dosdevices/m:") || fail "the prefix has no drive M:"
name=two-reports-$$
work=$(mktemp -d)
mkdir -p "$drive_m/$name"
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work" "$drive_m/$name"' EXIT

# No events of these names exist: the helper holds its file for 60 s, or
# until the test ends it.
"$root/scripts/lib/wine-run" "$bin/file_holder.exe" no-ready no-quit --exit-after 60000 \
  "M:\\$name\\held.txt" </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 300); do
  [ -e "$drive_m/$name/held.txt" ] && break
  sleep 0.1
done
[ -e "$drive_m/$name/held.txt" ] || fail "the helper did not open its file"

# The server the scripts found last, as a record that names a process that
# has ended: each report must find the running server anyway, and say nothing
# of the record.
read -r dev inode < <(stat -L -c '%d %i' "$WINEPREFIX")
printf '%s server-%x-%x %s-1\n' "$(</proc/sys/kernel/random/boot_id)" "$dev" "$inode" \
  "$(sh -c 'echo $$')" >"$CORVANE_WINE/.server"

# The same report twice, with the options before and after the path.
"$root/scripts/report" --json "M:\\$name" >"$work/a.json" 2>"$work/a.err" &
a=$!
"$root/scripts/report" M: --json >"$work/b.json" 2>"$work/b.err" &
b=$!
wait $a
status_a=$?
wait $b
status_b=$?

for run in a b; do
  status_var=status_$run
  [ "${!status_var}" -eq 1 ] || fail "report $run exited ${!status_var}: $(cat "$work/$run.err")"
  ! grep -q 'scripts/lib/' "$work/$run.err" || fail "report $run: the scripts said: $(cat "$work/$run.err")"
  jq -e --arg file "M:\\$name\\held.txt" \
    '[.processes[].files[] | ascii_downcase] | index($file | ascii_downcase) != null' \
    "$work/$run.json" >/dev/null || fail "report $run does not list the file: $(cat "$work/$run.json")"
done

# A report cut off from outside says nothing about the drive: killed while it
# waits for the held file, it must exit 2, never 0 or 1.
"$root/scripts/report" --wait=30 "M:\\$name" >"$work/c.out" 2>"$work/c.err" &
c=$!
for _ in $(seq 100); do
  pgrep -f "corvane.exe.*$name" >/dev/null && break
  sleep 0.1
done
sleep 2
pkill -9 -f "corvane.exe.*$name" || fail "no report tool to cut off"
wait $c
status_c=$?
[ "$status_c" -eq 2 ] || fail "a report killed midway exited $status_c: $(cat "$work/c.err")"
# No answer, and one sentence that says what happened.
[ ! -s "$work/c.out" ] || fail "a report killed midway printed: $(cat "$work/c.out")"
[ "$(wc -l <"$work/c.err")" -eq 1 ] && grep -q 'corvane.exe was ended' "$work/c.err" \
  || fail "a report killed midway said: $(cat "$work/c.err")"
echo "two reports: ok"
