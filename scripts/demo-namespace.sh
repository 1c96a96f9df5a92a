# Sourced by scripts/demo.sh (bench/idle_cost.sh runs it too), as root inside a private mount
# and process namespace: builds the stage the product runs on there. Everything goes onto fresh
# tmpfs mounts, so it vanishes with the namespace:
#   /run, /tmp, /home, /etc (overlay)   the demo account, a fixture seat0 session, the socket folder
#   /dev                                the usual devices, and a /dev/log of the demo's own
#   /run/sentrel-demo/media             a fixture tree with one camera and one microphone card
# The shipped programs are not changed: the agent finds the fixture tree through the
# root-owned MediaRoots.plist of its bundle copy, the service through its usual paths.

demo_user=sentrel-demo
demo_stage=/run/sentrel-demo
demo_media=/run/sentrel-demo/media
demo_camera_node="$demo_media/dev/video0"
# The demo's own programs, copied onto the stage before /tmp and /home are covered: the
# checkout itself may lie under either.
demo_sources="$demo_stage/demo-src"

demo_fail() {
    echo "sentrel demo: $*" >&2
    exit 1
}

demo_tmpfs() {
    mount -t tmpfs -o "${2:-mode=0755}" tmpfs "$1" || demo_fail "cannot mount a tmpfs on $1"
}

demo_write() {
    mkdir -p "$(dirname "$1")"
    printf '%s' "$2" >"$1"
}

# /dev rebuilt from the host's devices, so fixture nodes can be added without touching the host.
demo_dev() {
    local keep=/run/.host-dev
    mkdir -p "$keep"
    mount --bind /dev "$keep"
    demo_tmpfs /dev
    for node in null zero full random urandom tty; do
        [ -e "$keep/$node" ] || continue
        touch "/dev/$node"
        mount --bind "$keep/$node" "/dev/$node"
    done
    mkdir -p /dev/pts /dev/shm
    mount --bind "$keep/pts" /dev/pts 2>/dev/null || true
    ln -s pts/ptmx /dev/ptmx
    demo_tmpfs /dev/shm mode=1777
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
    umount -l "$keep"
}

# One USB camera and one idle microphone card, as a fixture tree under $demo_media. Node files
# are plain files: holding one open is what a camera user does, as far as the agent can see.
# The agent is pointed at the tree by a MediaRoots.plist in its bundle (see demo_product).
demo_devices() {
    local m="$demo_media"
    local usb="$m/sys/devices/pci0000:00/usb1/1-1"
    demo_write "$usb/idVendor" $'1d6b\n'
    demo_write "$usb/manufacturer" $'Sentrel Demo\n'
    mkdir -p "$usb/1-1:1.0" "$usb/1-1:1.1"
    local video="$usb/1-1:1.0/video4linux/video0"
    demo_write "$video/name" $'Demo Camera\n'
    demo_write "$video/index" $'0\n'
    demo_write "$video/dev" $'81:0\n'
    ln -s "$usb/1-1:1.0" "$video/device"
    mkdir -p "$m/sys/class/video4linux"
    ln -s "$video" "$m/sys/class/video4linux/video0"
    demo_write "$m/run/udev/data/c81:0" $'E:ID_V4L_CAPABILITIES=:capture:\n'
    mkdir -p "$m/dev/snd"
    # Large enough to be mapped, as capture buffers are.
    head -c 65536 /dev/zero >"$m/dev/video0"
    chmod 0666 "$m/dev/video0"

    demo_write "$m/proc/asound/cards" \
        $' 0 [Demo           ]: USB-Audio - Demo Microphone\n                      Sentrel Demo Microphone at usb-1-1\n'
    demo_write "$m/proc/asound/card0/id" $'Demo\n'
    demo_write "$m/proc/asound/card0/pcm0c/info" \
        $'card: 0\ndevice: 0\nstream: CAPTURE\nid: dmic\nname: Demo Microphone\n'
    demo_write "$m/proc/asound/card0/pcm0c/sub0/status" $'closed\n'
    mkdir -p "$m/sys/class/sound/card0"
    ln -s "$usb/1-1:1.1" "$m/sys/class/sound/card0/device"
    : >"$m/dev/snd/pcmC0D0c"
    chmod 0666 "$m/dev/snd/pcmC0D0c"
    demo_camera_node="$m/dev/video0"
}

# A real account and a seat0 session for it, the way logind records them.
demo_session() {
    demo_tmpfs /home
    mkdir -p /home/.etc-layers/upper /home/.etc-layers/work
    mount -t overlay overlay \
        -o lowerdir=/etc,upperdir=/home/.etc-layers/upper,workdir=/home/.etc-layers/work /etc ||
        demo_fail "cannot overlay /etc"
    useradd --create-home --home-dir "/home/$demo_user" --shell /bin/sh --user-group "$demo_user" ||
        demo_fail "cannot make the demo account"
    demo_uid="$(id -u "$demo_user")"
    demo_gid="$(id -g "$demo_user")"
    mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/systemd/system
    demo_write /run/systemd/seats/seat0 "IS_SEAT0=1
CAN_MULTI_SESSION=1
CAN_TTY=1
CAN_GRAPHICAL=1
ACTIVE=c1
ACTIVE_UID=$demo_uid
SESSIONS=c1
UIDS=$demo_uid
"
    demo_write /run/systemd/sessions/c1 "UID=$demo_uid
USER=$demo_user
ACTIVE=1
IS_DISPLAY=1
STATE=active
REMOTE=0
TYPE=tty
CLASS=user
SEAT=seat0
VTNR=1
"
    demo_write "/run/systemd/users/$demo_uid" "NAME=$demo_user
STATE=active
SESSIONS=c1
SEATS=seat0
ACTIVE_SESSIONS=c1
DISPLAY=c1
"
    install -d -m 0700 -o "$demo_uid" -g "$demo_gid" "/run/user/$demo_uid"
}

# The product bundle as the installer leaves it: root-owned, the service set-user-id root. The
# sampler's stand-in tells it which fixture node counts as a capture device, as it cannot
# recognise a plain file as one.
demo_product() {
    local built="$1/Sentrel-Installer.app/Contents/Resources/Sentrel.app"
    [ -d "$built" ] || demo_fail "no product bundle at $built (build first: scripts/build.sh)"
    mkdir -p "$demo_stage"
    cp -a "$built" "$demo_stage/"
    chown -R root:root "$demo_stage/Sentrel.app"
    chmod -R go-w "$demo_stage/Sentrel.app"
    demo_helper_app="$demo_stage/Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app"
    demo_agent="$demo_helper_app/Contents/MacOS/Sentrel Helper"
    local service="$demo_helper_app/Contents/XPCServices/SentrelXPC.xpc/Contents/MacOS/SentrelXPC"
    [ -x "$demo_agent" ] || demo_fail "no agent at $demo_agent"
    [ -x "$service" ] || demo_fail "no service at $service"
    chmod 06755 "$service"
    local helpers="$demo_helper_app/Contents/Helpers"
    mkdir -p "$demo_stage/real-helpers"
    mv "$helpers/sentrel-sampler" "$demo_stage/real-helpers/sentrel-sampler"
    # The real sampler asks the media graph through the helper beside it.
    cp "$helpers/sentrel-mediagraph" "$demo_stage/real-helpers/sentrel-mediagraph"
    cat >"$helpers/sentrel-sampler" <<EOF
#!/bin/sh
exec "$demo_stage/real-helpers/sentrel-sampler" "\$@" --capture-node $demo_camera_node
EOF
    chmod 0755 "$helpers/sentrel-sampler"
    # The device roots, moved to the fixture tree; the agent reads this file only when it is
    # root's alone, like the bundle around it.
    cat >"$demo_helper_app/Contents/Resources/MediaRoots.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>sysfs</key><string>$demo_media/sys</string>
	<key>procfs</key><string>/proc</string>
	<key>asound</key><string>$demo_media/proc/asound</string>
	<key>dev</key><string>$demo_media/dev</string>
	<key>udevData</key><string>$demo_media/run/udev/data</string>
</dict>
</plist>
EOF
    chmod 0644 "$demo_helper_app/Contents/Resources/MediaRoots.plist"
}

# PipeWire, the camera users' media server, for the demo account.
demo_media_server() {
    setpriv --reuid="$demo_uid" --regid="$demo_gid" --init-groups \
        env -i PATH=/usr/bin:/bin HOME="/home/$demo_user" XDG_RUNTIME_DIR="/run/user/$demo_uid" \
        pipewire >/run/sentrel-demo/pipewire.log 2>&1 &
    demo_pipewire_pid=$!
    for _ in $(seq 100); do
        [ -S "/run/user/$demo_uid/pipewire-0" ] && break
        sleep 0.05
    done
    [ -S "/run/user/$demo_uid/pipewire-0" ] ||
        demo_fail "PipeWire did not start (see its output: $(tail -3 /run/sentrel-demo/pipewire.log))"
    # Its pulse server beside it, as on a desktop: the service's audio server is then the
    # account's own, not whatever pulse server another account runs on the host.
    command -v pipewire-pulse >/dev/null || return 0
    setpriv --reuid="$demo_uid" --regid="$demo_gid" --init-groups \
        env -i PATH=/usr/bin:/bin HOME="/home/$demo_user" XDG_RUNTIME_DIR="/run/user/$demo_uid" \
        pipewire-pulse >/run/sentrel-demo/pipewire-pulse.log 2>&1 &
    demo_pulse_pid=$!
    for _ in $(seq 100); do
        [ -S "/run/user/$demo_uid/pulse/native" ] && return 0
        sleep 0.05
    done
    demo_fail "the pulse server did not start (see its output: $(tail -3 /run/sentrel-demo/pipewire-pulse.log))"
}

# On the host's process table (demo.sh --host-processes) nothing ends with the stage: end the
# media server and every process that runs a program of the stage (the service, its helpers,
# the stand-ins), each by its id.
demo_end_stage_processes() {
    local pids=() link entry
    [ -n "${demo_pipewire_pid:-}" ] && pids+=("$demo_pipewire_pid")
    [ -n "${demo_pulse_pid:-}" ] && pids+=("$demo_pulse_pid")
    for entry in /proc/[0-9]*; do
        link="$(readlink "$entry/exe" 2>/dev/null)" || continue
        case "$link" in "$demo_stage"/*) pids+=("${entry#/proc/}") ;; esac
    done
    [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null
    return 0
}

# The whole stage; $1 is the build's products folder.
demo_stage_up() {
    demo_tmpfs /run
    mkdir -p "$demo_stage"
    # First what comes from the checkout and the build, which may lie under /tmp or /home.
    cp -a "$(dirname "${BASH_SOURCE[0]}")/demo" "$demo_sources"
    demo_product "$1"
    demo_tmpfs /tmp mode=1777
    demo_dev
    demo_devices
    demo_session
    demo_media_server
}
