#!/usr/bin/env bash
# A prefix made by the scripts' own set-up (ensure_prefix), in a folder of
# the test's own: the first program with a window that runs on it right
# after gets its window. (Selecting the null graphics driver started a
# desktop with the default driver before the value was set; every window
# made on that desktop failed for as long as it lived, which a first run of
# the tests in a new clone could meet.)
#   fresh_prefix_test.sh SOURCE-DIR BIN-DIR-WITH-CLOSING-HOLDER
set -uo pipefail
root=$1
bin=$2
fail() { echo "fresh prefix: FAILED: $*"; exit 1; }
own=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fresh-prefix.XXXXXX") || fail "no scratch folder"
export CORVANE_WINE=$own
source "$root/scripts/lib/env.sh"
trap 'wineserver -k 2>/dev/null; rm -rf "$own"' EXIT

(ensure_prefix) >"$own/setup.log" 2>&1 || fail "the set-up failed: $(tail -n 3 "$own/setup.log")"
# No events of these names exist: the holder shows its window for 2 s, then
# ends with 0; 8 when it could not make the window.
"$root/scripts/lib/wine-run" "$bin/closing_holder.exe" no-ready no-quit --exit-after 2000 \
  "M:\\fresh-prefix.txt" </dev/null >/dev/null 2>&1
status=$?
[ "$status" = 0 ] || fail "the first program with a window ended with $status (8: no window)"
echo "fresh prefix: ok"
