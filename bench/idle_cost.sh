#!/usr/bin/env bash
# Idle cost of the agent and the service, both devices idle, over SECONDS (default 600): CPU
# seconds and peak memory of each, the service's 30-second baseline passes included. Runs the
# demo's stage (scripts/demo.sh idle) on the host's process table, as root; put extra processes
# around it with bench/process_world.py and pin it with taskset (see docs/performance.md).
#   bench/idle_cost.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/demo.sh" --build "${1:-$root/build}" --host-processes idle "${2:-600}"
