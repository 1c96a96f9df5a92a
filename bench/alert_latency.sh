#!/usr/bin/env bash
# Camera activation (the node opened) to the alert delivered (printed by the terminal centre),
# RUNS times each: a camera user the service cannot name (no candidate, nothing sampled) and
# one it names after sampling it, then a recording client on the microphone. Runs the demo's
# stage (scripts/demo.sh latency) on the host's process table, as root; put extra processes
# around it with bench/process_world.py and pin it with taskset (see docs/performance.md).
#   bench/alert_latency.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/demo.sh" --build "${1:-$root/build}" --host-processes latency "${2:-5}"
