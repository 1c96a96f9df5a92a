#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product's main job: with a desktop session it
# installs and starts Sentrel for the logged-in user; without one it runs the terminal demo.
#   scripts/run.sh [--demo | --install]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
choice=""
case "${1:-}" in
    --demo | --install) choice="${1#--}" ;;
    "") ;;
    *) echo "usage: scripts/run.sh [--demo | --install]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# An active graphical session on seat0, or a display this user can reach.
has_desktop() {
    local session type
    session="$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)"
    if [ -n "$session" ]; then
        type="$(loginctl show-session "$session" -p Type --value 2>/dev/null || true)"
        case "$type" in x11 | wayland | mir) return 0 ;; esac
    fi
    if [ -n "${WAYLAND_DISPLAY:-}" ]; then
        local socket="$WAYLAND_DISPLAY"
        [ "${socket#/}" != "$socket" ] || socket="${XDG_RUNTIME_DIR:-/nonexistent}/$socket"
        [ -S "$socket" ] && return 0
    fi
    if [[ "${DISPLAY:-}" =~ ^[^:]*:([0-9]+) ]]; then
        [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ] && return 0
    fi
    return 1
}

if [ -z "$choice" ]; then
    if has_desktop; then choice=install; else choice=demo; fi
fi

if [ "$choice" = demo ]; then
    echo
    echo "sentrel: no desktop session here, so running the terminal demo (about a minute)"
    exec "$root/scripts/demo.sh" --build "$root/build"
fi

installer="$root/build/products/Sentrel-Installer.app/Contents/MacOS/Sentrel-Installer"
echo
echo "sentrel: installing Sentrel to /Applications and starting it for the logged-in user"
if [ "$(id -u)" -eq 0 ]; then
    exec "$installer" -install
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo "$installer" -install
elif command -v pkexec >/dev/null; then
    exec pkexec "$installer" -install
else
    exec sudo "$installer" -install
fi
