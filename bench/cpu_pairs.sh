#!/usr/bin/env bash
# cpu_pairs.sh PAIRS 'COMMAND_A' 'COMMAND_B': runs the two whole-process
# commands PAIRS times as interleaved pairs (A then B, then B then A, ...)
# on processor PIN (default 3; taskset) and prints the medians of their CPU time (user +
# system, /usr/bin/time) and peak resident memory, and the median of the
# pairs' CPU ratios B/A. Each command's output goes to /dev/null; a command
# that fails ends the script.
set -euo pipefail
pairs="$1"
a="$2"
b="$3"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# One run: "cpu_seconds peak_kb" on standard output.
measure() {
  /usr/bin/time -f '%U %S %M' -o "$log" taskset -c "${PIN:-3}" sh -c "$1" >/dev/null 2>&1 ||
    { echo "failed: $1" >&2; exit 1; }
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$log"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rows=()
for i in $(seq "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    ra="$(measure "$a")"; rb="$(measure "$b")"
  else
    rb="$(measure "$b")"; ra="$(measure "$a")"
  fi
  rows+=("$ra $rb")
done
printf '%s\n' "${rows[@]}" | awk '{ printf "pair: A %.3f s %d KB, B %.3f s %d KB, B/A %.3f\n", $1, $2, $3, $4, $3 / $1 }'
echo "A cpu_s median: $(printf '%s\n' "${rows[@]}" | awk '{ print $1 }' | median)"
echo "B cpu_s median: $(printf '%s\n' "${rows[@]}" | awk '{ print $3 }' | median)"
echo "A peak_mb median: $(printf '%s\n' "${rows[@]}" | awk '{ print $2 / 1024 }' | median)"
echo "B peak_mb median: $(printf '%s\n' "${rows[@]}" | awk '{ print $4 / 1024 }' | median)"
echo "B/A cpu ratio median: $(printf '%s\n' "${rows[@]}" | awk '{ print $3 / $1 }' | median)"
