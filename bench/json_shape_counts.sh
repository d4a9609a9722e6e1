#!/bin/bash
# Instruction counts of json_shape_bench cells under callgrind, ours against
# RapidJSON: steady figures on a loaded machine, where times are not.
#
#   bench/json_shape_counts.sh BENCH_BINARY [CELL_FILTER] [ITERATIONS] [JOBS]
#
# Prints one line a cell: its name, both counts per run and the ratio
# RapidJSON's count / ours (above 1: ours runs fewer instructions).
set -euo pipefail
bench=$1
filter=${2:-}
iterations=${3:-3}
jobs=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {
  local bench=$1 cell=$2 impl=$3 iterations=$4 work=$5
  local name=${cell//\//_}_$impl
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/$name.out" \
    "$bench" --count="$cell/$impl" --iterations="$iterations" >/dev/null 2>"$work/$name.log"
  grep -o 'Collected : [0-9]*' "$work/$name.log" | awk '{print $3}' >"$work/$name.ir"
}
export -f count

"$bench" --list-cells | grep -e "$filter" >"$work/cells"
while read -r cell; do
  for impl in ours rapidjson; do
    printf '%s\0%s\0%s\0%s\0%s\0' "$bench" "$cell" "$impl" "$iterations" "$work"
  done
done <"$work/cells" | xargs -0 -n 5 -P "$jobs" bash -c 'count "$@"' _

while read -r cell; do
  name=${cell//\//_}
  ours=$(cat "$work/${name}_ours.ir")
  rapid=$(cat "$work/${name}_rapidjson.ir")
  awk -v c="$cell" -v o="$ours" -v r="$rapid" -v n="$iterations" \
    'BEGIN { printf "%-44s %12.0f %12.0f %6.2fx\n", c, o / n, r / n, r / o }'
done <"$work/cells"
