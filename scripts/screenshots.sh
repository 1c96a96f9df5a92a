#!/usr/bin/env bash
# Redraws the desktop pictures in docs/ on a private X display: the tray in each device state
# (an XEmbed tray under openbox, light and dark), the tray menu, an alert as dunst shows it,
# and the preferences window with its allow-list. Needs the packages of
# scripts/packages-screenshots.txt and a build in build/ (or the folder given).
#   scripts/screenshots.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
docs="$root/docs"
resources="$root/LoginItem/Resources"
for tool in Xvfb openbox trayer dunst dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/packages-screenshots.txt)" >&2; exit 1; }
done
cmake --build "$build" -j 4 --target tray_screenshot menu_screenshot alert_screenshot preferences_screenshot

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 800x240x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

tray() {  # tint, theme, output
    trayer --edge top --align right --widthtype request --height 36 --SetDockType true \
        --transparent true --alpha 0 --tint "$1" --iconspacing 8 >"$work/trayer.log" 2>&1 &
    local pid=$!
    sleep 1
    "$build/tests/LoginItem/tray_screenshot" "$3" "$resources" "$2"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}
echo "screenshots: the tray in each state"
tray 0xf0f0f0 light "$docs/tray-states.png"
tray 0x2b2b2b dark "$docs/tray-states-dark.png"

echo "screenshots: the tray menu"
"$build/tests/LoginItem/menu_screenshot" "$docs/menu.png" "$resources"

echo "screenshots: an alert as dunst shows it"
cat >"$work/alert.sh" <<EOS
#!/bin/sh
dunst -config "$root/scripts/screenshots/dunstrc" >"$work/dunst.log" 2>&1 &
d=\$!
sleep 1
"$build/tests/LoginItem/alert_screenshot" "$docs/alert-dunst.png" "$resources/AppIcon.png" 400 0 400 170
rc=\$?
kill \$d
exit \$rc
EOS
chmod +x "$work/alert.sh"
dbus-run-session -- "$work/alert.sh"

echo "screenshots: the preferences window"
mkdir -p "$work/prefs"
QT_QPA_PLATFORM=offscreen "$build/tests/Preferences/preferences_screenshot" "$docs/preferences.png" "$work/prefs"
echo "screenshots: done, in $docs"
