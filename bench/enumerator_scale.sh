#!/usr/bin/env bash
# One Enumerator camera query (real port lister, real /proc) with 300, 1,000 and 5,000 sleeping
# processes added to those already running. Run as root, so every process can be read; pin it
# with taskset to measure on fewer cores (the lister's threads follow the affinity).
#   bench/enumerator_scale.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target bench_enumerator_query >/dev/null
"$build/bench/bench_enumerator_query" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
