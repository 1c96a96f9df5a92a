#!/usr/bin/env bash
# A camera node opened, a capture substream running, or a capture stream starting in the sound
# server's graph, to the monitor's handler running (bench_monitor, on a fixture device tree and
# a private PipeWire). Prints the host's process count and load beside the figures.
#   [EXTRA=N] bench/detection_latency.sh [BUILD_DIR] [CPU_LIST]
# CPU_LIST 0,1 runs it on 2 cores; EXTRA=1000 adds 1,000 sleeping processes for the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cpus="${2:-}"
cmake --build "$build" --target bench_monitor >/dev/null
sleepers=()
trap 'if ((${#sleepers[@]})); then kill "${sleepers[@]}" 2>/dev/null || true; fi' EXIT
for ((i = 0; i < ${EXTRA:-0}; i++)); do
    sleep 3600 &
    sleepers+=($!)
done
echo "processes: $(find /proc -maxdepth 1 -name "[0-9]*" 2>/dev/null | wc -l), load: $(cut -d' ' -f1-3 /proc/loadavg), cpus: ${cpus:-all $(nproc)}"
run=("$build/bench/bench_monitor" --benchmark_filter="OpenToHandler|RunningToHandler"
     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
if [[ -n "$cpus" ]]; then taskset -c "$cpus" "${run[@]}"; else "${run[@]}"; fi
