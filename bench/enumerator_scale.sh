#!/usr/bin/env bash
# One Enumerator camera query (real port lister, real /proc) with 100, 1,000 and 5,000 sleeping
# processes added to those already running. Run as root, so every process can be read.
#   bench/enumerator_scale.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target bench_enumerator_query >/dev/null
"$build/bench/bench_enumerator_query" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
