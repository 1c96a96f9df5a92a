#!/usr/bin/env bash
# The service's checks on the real agent as it runs on each Qt platform (offscreen, xcb under
# Xvfb, wayland under a headless weston), with a session bus and a notification server, so the
# notification and tray code is loaded: whether the agent passes the mapping and tracer rules,
# what the checks before each request and a repeat vetting cost, and which libraries it maps
# for code. Run as root; the agent runs as nobody from a root-owned copy of its bundle.
#   bench/peer_vetting.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bundle="$build/products/Sentrel-Installer.app/Contents/Resources/Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app"
bench="$build/bench/bench_peer_vetting"
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$bench" ] || { echo "build bench_peer_vetting first" >&2; exit 1; }

work="$(mktemp -d /tmp/peer-vetting-XXXXXX)"
chmod 755 "$work"
cp -a "$bundle" "$work/"
agent="$work/Sentrel Helper.app/Contents/MacOS/Sentrel Helper"
home="$work/home"
mkdir -m 700 "$home"
chown nobody:nogroup "$home"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    sleep 0.5
    rm -rf "$work"
}
trap cleanup EXIT

as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$home" \
        XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$@"
}

# A session bus with a notification server, and its address.
as_nobody dbus-daemon --session --fork --print-address=1 --print-pid=1 \
    --address="unix:path=$home/bus" > "$work/bus" 2>/dev/null
pids+=("$(sed -n 2p "$work/bus")")
bus="unix:path=$home/bus"
as_nobody env DBUS_SESSION_BUS_ADDRESS="$bus" /usr/bin/python3 -m dbusmock --session \
    --template notification_daemon > /dev/null 2>&1 &
pids+=($!)

Xvfb :77 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
as_nobody weston --backend=headless-backend.so --socket=wayland-77 --idle-time=0 \
    > /dev/null 2>&1 &
pids+=($!)
sleep 2

for platform in offscreen xcb wayland; do
    as_nobody env DBUS_SESSION_BUS_ADDRESS="$bus" DISPLAY=:77 WAYLAND_DISPLAY=wayland-77 \
        QT_QPA_PLATFORM="$platform" "$agent" > "$work/agent-$platform.log" 2>&1 &
    launcher=$!
    sleep 4
    pid="$(pgrep -f -n "$work/Sentrel Helper.app/Contents/MacOS" || true)"
    echo "== $platform (agent $pid)"
    if [ -z "$pid" ]; then
        echo "agent did not stay up:"; cat "$work/agent-$platform.log"; continue
    fi
    echo "libraries mapped for code:"
    awk '$2 ~ /x/ && $6 != "" {for (i = 6; i <= NF; ++i) printf "%s%s", $i, (i < NF ? " " : "\n")}' \
        "/proc/$pid/maps" | sort -u | sed 's/^/    /' | grep -E "qt6/plugins|Sentrel|memfd|deleted" || true
    echo "    ($(awk '$2 ~ /x/' "/proc/$pid/maps" | wc -l) executable mappings)"
    "$bench" --pid="$pid" --benchmark_min_time=1 2>&1 | grep -E "^BM_|ERROR"
    kill "$pid" "$launcher" 2>/dev/null || true
    sleep 0.5
done
