#!/usr/bin/env bash
# Runs two builds of bt_bench in turn (A B A B ...) and prints, per
# benchmark, each one's median over the rounds and the ratio B/A of the
# medians, so that a change can be weighed against the tree it came from on
# one machine in one sitting: alternating the two spreads the machine's
# drift over both.
#
#   bash bench/compare.sh A/bt_bench B/bt_bench [FILTER] [ROUNDS]
#
# FILTER is a --benchmark_filter regex (default: everything but the
# two-second throughput runs); ROUNDS defaults to 3. The figure compared is
# real time per iteration for timed benchmarks and, where a benchmark
# reports them, its counters (bytes per second, items per second, per-peer
# memory). Exits 0 after a complete run, whatever the figures.
set -euo pipefail

A="$1"
B="$2"
FILTER="${3:-.}"
ROUNDS="${4:-3}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

for ((r = 1; r <= ROUNDS; r++)); do
  for side in A B; do
    bin="$A"; [ "$side" = B ] && bin="$B"
    "$bin" --benchmark_filter="$FILTER" --benchmark_format=json \
      --benchmark_out="$WORK/$side.$r.json" --benchmark_out_format=json >/dev/null
  done
done

python3 - "$WORK" "$ROUNDS" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
SKIP = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
        "repetition_index", "threads", "iterations", "cpu_time", "time_unit", "aggregate_name",
        "aggregate_unit", "label", "error_occurred", "error_message"}
def load(side):
    figures = {}
    for r in range(1, rounds + 1):
        with open(f"{work}/{side}.{r}.json") as f:
            for b in json.load(f)["benchmarks"]:
                for key, value in b.items():
                    if key in SKIP or not isinstance(value, (int, float)):
                        continue
                    figures.setdefault((b["name"], key), []).append(float(value))
    return figures
a, b = load("A"), load("B")
print(f"{'benchmark':<58} {'figure':<16} {'A median':>12} {'B median':>12} {'B/A':>6}")
for key in a:
    if key not in b:
        continue
    ma, mb = statistics.median(a[key]), statistics.median(b[key])
    ratio = f"{mb / ma:6.2f}" if ma else ("     =" if mb == ma else "   inf")
    print(f"{key[0][:58]:<58} {key[1][:16]:<16} {ma:>12.4g} {mb:>12.4g} {ratio}")
PY
