#!/usr/bin/env bash
# Camera activation (the node opened) to the alert delivered (printed by the terminal centre),
# RUNS times each: a camera user the service cannot name (no candidate, nothing sampled) and
# one it names after sampling it. Runs the demo's stage (scripts/demo.sh latency), as root.
#   bench/alert_latency.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/demo.sh" --build "${1:-$root/build}" latency "${2:-5}"
