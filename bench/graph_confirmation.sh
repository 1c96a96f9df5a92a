#!/usr/bin/env bash
# The media graph's part of a sampled camera alert: a private PipeWire server with a GStreamer
# camera (a Video/Source with the Camera role, frames in shared memory) and a consumer; times
# RUNS questions of the media-graph helper alone, and RUNS runs of the sampler confirming the
# consumer from the graph, as the service runs it.
#   bench/graph_confirmation.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-9}"
helpers="$(ls -d "$build"/products/*/Contents/Resources/Sentrel.app/Contents/Library/LoginItems/*/Contents/Helpers)"
dir="$(mktemp -d)"
chmod 700 "$dir"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir" /tmp/gst-launch-1.0_*.sample.txt
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" HOME="$dir" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
start() { "$@" >>"$dir/log" 2>&1 & pids+=($!); }
start dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
sleep 0.3
start pipewire
sleep 0.5
start wireplumber
sleep 1
start gst-launch-1.0 -q videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! \
    pipewiresink mode=provide "stream-properties=p,media.class=Video/Source,media.role=Camera,node.name=bench_camera"
sleep 1
gst-launch-1.0 -q pipewiresrc target-object=bench_camera ! video/x-raw ! fakesink \
    >>"$dir/log" 2>&1 &
consumer=$!
pids+=("$consumer")
sleep 1.5

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "median %.1f ms over %d runs (min %.1f, max %.1f)\n", m, NR, a[1], a[NR]}'; }
time_ms() {
    local start end
    start=$(date +%s%N)
    "$@" >"$dir/out" 2>/dev/null || true
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1000000 }'
}

for _ in $(seq "$runs"); do time_ms env -i XDG_RUNTIME_DIR="$dir" "$helpers/sentrel-mediagraph"; done |
    median | sed 's/^/media-graph helper: /'
grep -q "running $consumer camera" "$dir/out" || { echo "the consumer's stream did not show" >&2; exit 1; }
for _ in $(seq "$runs"); do
    time_ms "$helpers/sentrel-sampler" "$consumer" 1 --media-runtime "$dir"
    grep -q "CMIOGraph::DoWork" "$dir/out" || { echo "not confirmed" >&2; exit 1; }
done | median | sed 's/^/sampler, confirmed from the graph: /'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
