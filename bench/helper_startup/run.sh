#!/usr/bin/env bash
# Builds the release tree and runs the helper start-up benchmark inside a
# private D-Bus session with an unlocked gnome-keyring (the desktop case),
# never the user's own session or keyring.
#
#   bench/helper_startup/run.sh [RUNS]     default: 30 rounds
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"
ensure_packages "${KESTRUNE_PACKAGES[@]}"
use_release_build Kestrune kestrune-refservice bench_helper_startup
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
    printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' bench \
    "$BIN/bench/helper_startup/bench_helper_startup" "$BIN/desktop/Kestrune" \
    "$BIN/tools/refservice/kestrune-refservice" "${1:-30}" \
    2> >(grep -v "Failed to set fd limit" >&2)
