#!/usr/bin/env bash
# The demo for a machine without a desktop: the real agent and service on a fixture camera and
# microphone, alerts in the terminal, a stand-in camera user coming and going, answered as a user
# would. Runs as root, in a private mount and process namespace, and leaves nothing behind.
#   scripts/demo.sh [--build DIR] [--host-processes] [demo | idle SECONDS | latency RUNS]
# --host-processes keeps the host's process table (only the mounts are private), so that the
# measurements see every process of the machine; the stage's processes are ended at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
if [ "${1:-}" = "--build" ]; then
    build="$(cd "$2" && pwd)"
    shift 2
fi
host=()
if [ "${1:-}" = "--host-processes" ]; then
    host=(--host-processes)
    shift
fi
mode=("${@:-demo}")

if [ "$(id -u)" -ne 0 ]; then
    echo "sentrel demo: needs root for its private namespace; asking sudo" >&2
    exec sudo "$0" --build "$build" "${host[@]}" "${mode[@]}"
fi

if [ -z "${SENTREL_DEMO_INSIDE:-}" ] && [ ${#host[@]} -gt 0 ]; then
    unshare --mount true 2>/dev/null ||
        { echo "sentrel demo: this kernel gives no private mount namespace" >&2; exit 1; }
    SENTREL_DEMO_INSIDE=host exec unshare --mount --propagation private \
        "$0" --build "$build" "${host[@]}" "${mode[@]}"
elif [ -z "${SENTREL_DEMO_INSIDE:-}" ]; then
    unshare --mount --pid --fork true 2>/dev/null ||
        { echo "sentrel demo: this kernel gives no private mount and process namespace" >&2; exit 1; }
    SENTREL_DEMO_INSIDE=1 exec unshare --mount --pid --fork --mount-proc --propagation private \
        "$0" --build "$build" "${mode[@]}"
fi

# Inside: in its own process namespace this shell is the first process; when it ends, every
# process it started ends and every mount goes. On the host's process table the stage's
# processes are ended here, by id.
. "$root/scripts/demo-namespace.sh"
if [ "${SENTREL_DEMO_INSIDE}" = host ]; then
    trap demo_end_stage_processes EXIT
fi
demo_stage_up "$build/products"
# The stand-in camera user, and the same program as a recording client under its own name.
cc -O2 -o "$demo_stage/demo-camera" "$demo_sources/demo-camera.c" ||
    demo_fail "cannot build the stand-in camera user"
cp "$demo_stage/demo-camera" "$demo_stage/demo-recorder"
mkdir -p "$demo_stage/logs"
/usr/bin/python3 "$demo_sources/demo_driver.py" "${mode[@]}" \
    --agent "$demo_agent" \
    --service "$demo_helper_app/Contents/XPCServices/SentrelXPC.xpc/Contents/MacOS/SentrelXPC" \
    --camera "$demo_stage/demo-camera" --node "$demo_camera_node" \
    --recorder "$demo_stage/demo-recorder" --mic-node "$demo_media/dev/snd/pcmC0D0c" \
    --mic-status "$demo_media/proc/asound/card0/pcm0c/sub0/status" --uid "$demo_uid" --gid "$demo_gid" --logs "$demo_stage/logs"
