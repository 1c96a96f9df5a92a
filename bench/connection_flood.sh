#!/usr/bin/env bash
# The service under a flood from one vetted peer: 1,000 connections that each send 1,048,575
# bytes of a 1 MiB frame, then a peer with 32,754 executable mappings opening 300 connections.
# Prints the service's resident memory (now and peak) and threads before, during and after,
# and how long a genuine signed client takes for one request meanwhile (the whole client
# run, its start included). The service is the tests' build (SentrelXPC-testing, set-user-id
# root) in a bundle of its own; the peers run as nobody, signed with the tests' identity.
# Run as root.
#   bench/connection_flood.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
signing="$build/tests/signing"
signcheck="$build/products/Sentrel-Installer.app/Contents/Resources/Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app/Contents/Helpers/sentrel-signcheck"
for f in "$build/tests/SentrelXPC/SentrelXPC-testing" "$build/tests/SentrelXPC/sentrel-test-client" \
    "$build/bench/bench_connection_flood" "$build/sentrel-signtool" "$signcheck"; do
    [ -x "$f" ] || { echo "missing $f: build the tests and bench_connection_flood" >&2; exit 1; }
done

work="$(mktemp -d /tmp/flood-XXXXXX)"
chmod 755 "$work"
helper="$work/Sentrel Helper.app"
svc="$helper/Contents/XPCServices/SentrelXPC.xpc/Contents"
mkdir -p "$svc/MacOS" "$svc/Resources" "$helper/Contents/Helpers"
cat > "$svc/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.kestrova.SentrelXPC</string>
<key>CFBundleExecutable</key><string>SentrelXPC</string>
</dict></plist>
PLIST
install -m 4755 "$build/tests/SentrelXPC/SentrelXPC-testing" "$svc/MacOS/SentrelXPC"
install -m 644 "$signing/trusted/ca.pem" "$svc/Resources/anchor.pem"
install -m 755 "$signcheck" "$helper/Contents/Helpers/sentrel-signcheck"
echo "$work/run" > "$svc/Resources/socket-root"

signed() {  # name program: a signed copy in a bundle of its own
    local exe="$work/$1.app/Contents/MacOS/$1"
    mkdir -p "$work/$1.app/Contents/MacOS" "$work/$1.app/Contents/_CodeSignature"
    install -m 755 "$2" "$exe"
    "$build/sentrel-signtool" "$signing/expected.pem" "$signing/expected.key" "$exe" \
        "$work/$1.app/Contents/_CodeSignature/$1.p7s"
    echo "$exe"
}
client="$(signed Client "$build/tests/SentrelXPC/sentrel-test-client")"
flood="$(signed Flood "$build/bench/bench_connection_flood")"

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    pkill -f "^$svc/MacOS/SentrelXPC" 2>/dev/null || true
    sleep 0.3
    rm -rf "$work"
}
trap cleanup EXIT
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i "$@"; }
socket="$work/run/65534"

# One request by the genuine client, in milliseconds.
request_ms() {
    local start end
    start=$(date +%s%N)
    as_nobody "$client" "$work/run" "$helper" getVideoProcs 1 > "$work/client.out"
    end=$(date +%s%N)
    grep -q "getVideoProcs: none" "$work/client.out" || echo -n "(no answer) "
    echo $(((end - start) / 1000000))
}
requests() { local out=""; for _ in 1 2 3 4 5; do out="$out $(request_ms)"; done; echo "$out"; }
service_pid() { pgrep -f "^$svc/MacOS/SentrelXPC" | head -1; }
sample() {
    local p; p="$(service_pid)"
    echo "$1: $(awk '/^VmRSS|^VmHWM|^Threads/ {printf "%s %s %s  ", $1, $2, $3}' /proc/"$p"/status)"
}
wait_for() {  # file text
    for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

echo "first request (starts the service): $(request_ms) ms"
sample "idle"
echo "requests (ms):$(requests)"

as_nobody "$flood" frames "$socket" 1000 > "$work/flood.out" 2>&1 &
pids+=($!)
wait_for "$work/flood.out" holding
echo "frame flood: $(grep taken "$work/flood.out")"
sample "during the frame flood"
echo "requests during it (ms):$(requests)"
kill "${pids[-1]}"; sleep 1
sample "after it"

as_nobody "$flood" mappings "$socket" 300 32754 > "$work/maps.out" 2>&1 &
pids+=($!)
wait_for "$work/maps.out" connecting
echo "requests while the mapping peer is vetted (ms):$(requests)"
wait_for "$work/maps.out" holding || true
echo "mapping flood: $(grep -E 'taken|mapped' "$work/maps.out" | tr '\n' ' ')"
sample "during the mapping flood"
kill "${pids[-1]}"; sleep 1
sample "after it"
