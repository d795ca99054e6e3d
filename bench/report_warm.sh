#!/usr/bin/env bash
# A warm scripts/report M: against its floor: Wine's start-up of a program
# (wine cmd /c exit) plus the tool's own work (wine corvane.exe M:, output
# to files), the wineserver running and the build up to date.
#   bench/report_warm.sh OUT-DIR [--quick]
# Writes OUT-DIR/report_warm.json: "report": {"warm_over_floor": the median
# of scripts/report M: over the median of the tool's own process (the goal
# is at most 1.35), and the three medians}.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/env.sh"
out=$1
runs=15
[ "${2:-}" = --quick ] && runs=3

tool=$CORVANE_BUILD64/bin/corvane.exe
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ms COMMAND...: the wall time of COMMAND in milliseconds, its output to files.
ms() {
  local start end
  start=$(date +%s%N)
  "$@" </dev/null >"$scratch/out" 2>"$scratch/err" || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm: the build, the package stamp, the prefix and a running server.
"$root/scripts/report" M: >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
: >"$scratch/report" && : >"$scratch/start" && : >"$scratch/tool"
for _ in $(seq "$runs"); do
  ms "$root/scripts/report" M: >>"$scratch/report"
  ms wine cmd /c exit >>"$scratch/start"
  ms wine "$tool" M: >>"$scratch/tool"
done
report_us=$(median <"$scratch/report")
start_us=$(median <"$scratch/start")
tool_us=$(median <"$scratch/tool")
ratio=$(awk -v r="$report_us" -v t="$tool_us" 'BEGIN { printf "%.4f", (t > 0 ? r / t : 0) }')
printf 'scripts/report M:, warm (median of %d, ms)\n' "$runs"
awk -v r="$report_us" -v s="$start_us" -v t="$tool_us" -v q="$ratio" 'BEGIN {
  printf "  scripts/report M:                        %9.1f\n", r / 1000
  printf "  Wine start-up (wine cmd /c exit)         %9.1f\n", s / 1000
  printf "  the tool alone (wine corvane.exe M:)     %9.1f  (its own work %.1f)\n", t / 1000, (t - s) / 1000
  printf "  report / (start-up + own work): %.3f (goal: at most 1.35)\n", q }'
jq -n --argjson report "$report_us" --argjson start "$start_us" --argjson tool "$tool_us" \
  --argjson ratio "$ratio" --argjson runs "$runs" \
  '{report: {warm_over_floor: $ratio,
             warm: {report_ms: ($report / 1000), wine_start_ms: ($start / 1000),
                    tool_ms: ($tool / 1000), tool_work_ms: (($tool - $start) / 1000),
                    runs: $runs}}}' >"$out/report_warm.json"
