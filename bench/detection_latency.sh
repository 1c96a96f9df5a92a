#!/usr/bin/env bash
# A camera node opened, or a capture substream running, to the monitor's handler running
# (bench_monitor, on a fixture device tree).
#   bench/detection_latency.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target bench_monitor >/dev/null
"$build/bench/bench_monitor" --benchmark_filter="OpenToHandler|RunningToHandler" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
