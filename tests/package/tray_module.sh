#!/usr/bin/env bash
# The program of the Debian package KESTRUNE_DEB, unpacked into a throw-away
# root, started as the tray on a private X server (Xvfb, no system tray
# there): it must find its tray module in the package's private library
# folder, which then says that the desktop has no tray yet. It runs in a
# network namespace of its own where one can be made, so the tray's
# single-instance port never meets another tray on this machine.
# Exit 77: no package, or no way to run it alone.
set -euo pipefail

deb="${KESTRUNE_DEB:-}"
if [ -z "$deb" ]; then
    echo "KESTRUNE_DEB names no package; scripts/package-deb makes one"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/home" "$work/bin"
mkdir -m 0700 "$work/runtime"
# Pages the tray would open in a browser are only written down.
printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

own_network=(unshare -n)
[ "$(id -u)" -eq 0 ] || own_network=(unshare -rn)
if ! "${own_network[@]}" true 2>/dev/null; then
    echo "no network namespace can be made here; skipped"
    exit 77
fi

# Inside the namespace: loopback up, Xvfb, the tray until it has spoken (at
# most 30 s), then "Kestrune --quit" ends it.
cat >"$work/run.sh" <<'INNER'
set -u
work=$1
ip link set lo up
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" PATH="$work/bin:$PATH"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY
"$work/root/usr/bin/Kestrune" --background >"$work/tray.out" 2>&1 &
tray=$!
for _ in $(seq 300); do
    grep -q 'No system tray\|tray icon is unavailable' "$work/tray.out" && break
    kill -0 "$tray" 2>/dev/null || break
    sleep 0.1
done
"$work/root/usr/bin/Kestrune" --quit >/dev/null 2>&1 || kill "$tray" 2>/dev/null
wait "$tray"
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit 0
INNER
"${own_network[@]}" bash "$work/run.sh" "$work"

cat "$work/tray.out"
if ! grep -q 'No system tray on this desktop yet' "$work/tray.out"; then
    echo "FAIL: the packaged program did not start its tray module" >&2
    exit 1
fi
