#!/usr/bin/env bash
# The cost figures side by side in one run, on one process table and the same cores: EXTRA
# processes put on the host's /proc (bench/process_world.py: a stand-in daemon sharing a
# socket pair, a pipe and a memfd with 50 clients, plus sleepers), then the port lister
# against lsof and ss -xp, activation to alert (camera unsampled and sampled, microphone),
# and the idle cost over IDLE_SECONDS. As root.
#   bench/cost_at_scale.sh [BUILD_DIR] [EXTRA=1000] [CORES=0,1 | all] [IDLE_SECONDS=600] [RUNS=7]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
extra="${2:-1000}"
cores="${3:-0,1}"
idle="${4:-600}"
runs="${5:-7}"
lister="$build/products/Sentrel-Installer.app/Contents/Resources/Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app/Contents/Helpers/sentrel-portlister"
[ -x "$lister" ] || { echo "cost_at_scale: no port lister at $lister (build first)" >&2; exit 1; }
pin=()
[ "$cores" = all ] || pin=(taskset -c "$cores")
export SENTREL_COST_LISTER="$lister" SENTREL_COST_BUILD="$build" SENTREL_COST_ROOT="$root"
export SENTREL_COST_IDLE="$idle" SENTREL_COST_RUNS="$runs"
exec "${pin[@]}" /usr/bin/python3 "$root/bench/process_world.py" --extra "$extra" -- bash -c '
    set -e
    echo "== port lister against lsof and ss -xp"
    /usr/bin/python3 "$SENTREL_COST_ROOT/bench/portlister_compare.py" "$SENTREL_COST_LISTER" \
        --daemon "$SENTREL_BENCH_DAEMON" --runs 21
    echo "== activation to alert"
    "$SENTREL_COST_ROOT/bench/alert_latency.sh" "$SENTREL_COST_BUILD" "$SENTREL_COST_RUNS" |
        grep -E "^(at the|unsampled|one sampled|microphone)"
    echo "== idle cost"
    "$SENTREL_COST_ROOT/bench/idle_cost.sh" "$SENTREL_COST_BUILD" "$SENTREL_COST_IDLE" |
        grep -E "idle for|at the end|CPU seconds"
'
