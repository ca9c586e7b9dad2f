# Shared by the top-level scripts: package set-up and the build.
# shellcheck shell=bash

KESTRUNE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the build and the tests need. Keep one list, so a fresh
# machine gets exactly what the project uses.
KESTRUNE_PACKAGES=(
    # toolchain
    cmake ninja-build g++ pkg-config clang-format
    # libraries
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev libspdlog-dev
    libboost-dev libcpp-httplib-dev libgtest-dev qt6-base-dev
    # the credential store on Linux desktops (loaded at run time; headers to build)
    libsecret-1-dev
    # the OBS module: libobs and the frontend API, and the Qt 5 that Debian's OBS uses
    libobs-dev qtbase5-dev
    # media and the tools the tests drive for real
    ffmpeg fonts-dejavu-core openssl curl procps
    # a private D-Bus session with a keyring daemon for the credential-store tests
    dbus dbus-x11 gnome-keyring libsecret-tools
    # dbus-test-tool's black hole: a Secret Service that never answers
    dbus-tests
    # a real OBS Studio 29 under a virtual X display for the tray's OBS tests
    obs-studio xvfb
    # the RTMP server OBS streams to in the tests of clips made while live (the
    # tests run nginx themselves, on a free port with their own configuration)
    nginx libnginx-mod-rtmp
    # the OBS module test opens its dock through the Docks menu and keeps a screenshot
    xdotool imagemagick
    # the global hotkey (X11 key grab), and Qt's WebChannel standing in for Meld Studio
    libx11-dev qt6-webchannel-dev qt6-websockets-dev
    # GLib's desktop-entry launcher (gio) starts the tray's autostart entry in its test;
    # trayer is the system-tray host the tray face's icon docks into under Xvfb
    libglib2.0-bin trayer
    # clang's libFuzzer for the fuzz targets
    clang libclang-rt-14-dev
    # the browser the linking test approves a device code in (node and npm come with the image)
    chromium
    # the Windows build: MinGW-w64 with POSIX threads, Debian's sources of its
    # libraries (dpkg-dev unpacks them, nasm assembles x264), and Wine to run it
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools dpkg-dev nasm
    wine wine64
    # the Debian package: its checks, and installing it into a throw-away root
    lintian desktop-file-utils fakeroot
)

# Where scripts/windows/deps.sh keeps the Windows libraries between runs.
export KESTRUNE_WINDOWS_DEPS="${KESTRUNE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/windows-deps}"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "error: installing packages needs root (or sudo): $*" >&2
        return 1
    fi
}

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "${KESTRUNE_APT_UPDATED:-}" ]; then
        as_root apt-get update -qq
        KESTRUNE_APT_UPDATED=1
    fi
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# Configures and builds a preset; further arguments go to the build (--target …).
build_preset() {
    local preset="$1"
    shift
    cmake --preset "$preset" -S "$KESTRUNE_ROOT" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" "$@"
}

# Test-only tools that come from the npm registry (the browser driver).
ensure_test_tools() {
    local dir
    command -v npm >/dev/null 2>&1 || ensure_packages nodejs npm
    for dir in "$KESTRUNE_ROOT"/tests/*/; do
        if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" ]; then
            # Without them only the browser test cannot run, and it skips itself.
            (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
                echo "warning: npm ci failed in ${dir}; the tests that need it will skip" >&2
        fi
    done
}

# One test program per core (at most 8): the integration tests run ffmpeg,
# OBS and the reference service beside them, which need cores of their own.
test_jobs() {
    local cores
    cores=$(nproc)
    echo $((cores < 8 ? cores : 8))
}

# The release tree the demo and the benchmarks run: KESTRUNE_BUILD_DIR when set
# (an already configured tree), else the ci preset's. Sets BIN.
use_release_build() {
    if [ -n "${KESTRUNE_BUILD_DIR:-}" ]; then
        BIN="$KESTRUNE_BUILD_DIR"
        cmake --build "$BIN" --target "$@"
    else
        cmake --preset ci -S "$KESTRUNE_ROOT" >/dev/null
        cmake --build --preset ci --target "$@"
        BIN="$KESTRUNE_ROOT/build/ci"
    fi
}

# A scratch folder ($work) removed on exit, together with a service started
# by start_refservice.
make_scratch() {
    work="$(mktemp -d)"
    service_pid=""
    trap 'stop_refservice; rm -rf "$work"' EXIT
}

# Starts the reference service from $BIN on a free loopback port with the
# given extra arguments; its data goes to $work/service. Sets service_pid and
# api (its base URL), and fails with the service's log when it does not start.
start_refservice() {
    mkdir -p "$work/service"
    "$BIN/tools/refservice/kestrune-refservice" --port 0 --data-dir "$work/service" "$@" \
        >"$work/service.out" 2>"$work/service.log" &
    service_pid=$!
    local _
    for _ in $(seq 100); do
        grep -q '^listening on ' "$work/service.out" 2>/dev/null && break
        sleep 0.1
    done
    api="$(sed -n 's/^listening on //p' "$work/service.out")"
    if [ -z "$api" ]; then
        cat "$work/service.log" >&2
        echo "the reference service did not start" >&2
        return 1
    fi
}

stop_refservice() {
    if [ -n "${service_pid:-}" ]; then
        kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
        service_pid=""
    fi
    return 0
}

# Stage times for a long script: `stage NAME` ends the stage before it and
# starts NAME; print_stage_times (run it on EXIT) prints each stage's wall
# time and the CPU time (user + system) of the programs it ran, the numbers
# that tell what a run would take on a machine with fewer cores.
stage_names=()
stage_walls=()
stage_cpus=()
stage_began=""
stage_cpu_began=0

# Sets cpu_now to the CPU time of this shell's finished children so far, in
# centiseconds. `times` must run in this shell, not in a command
# substitution's subshell, which would count only its own children.
read_children_cpu() {
    local file="${TMPDIR:-/tmp}/kestrune-times.$$"
    times >"$file"
    read -r cpu_now < <(awk 'function cs(t,  m) {
            m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t)
            return int((m * 60 + t) * 100 + 0.5)
        } NR == 2 { print cs($1) + cs($2) }' "$file")
    rm -f "$file"
}

stage_end() {
    if [ -n "$stage_began" ]; then
        read_children_cpu
        stage_walls+=($((SECONDS - stage_began)))
        stage_cpus+=($((cpu_now - stage_cpu_began)))
        stage_began=""
    fi
}

stage() {
    stage_end
    echo "== $1"
    stage_names+=("$1")
    stage_began=$SECONDS
    read_children_cpu
    stage_cpu_began=$cpu_now
}

print_stage_times() {
    local status=$? i total=0
    stage_end
    echo
    printf '%-64s %9s %9s\n' "stage" "wall" "cpu"
    for i in "${!stage_walls[@]}"; do
        printf '%-64s %6dm%02ds %6dm%02ds\n' "${stage_names[$i]}" \
            $((stage_walls[i] / 60)) $((stage_walls[i] % 60)) \
            $((stage_cpus[i] / 6000)) $((stage_cpus[i] / 100 % 60))
        total=$((total + stage_walls[i]))
    done
    printf '%-64s %6dm%02ds\n' "total$([ "$status" -eq 0 ] || echo " (the last stage failed)")" \
        $((total / 60)) $((total % 60))
    return "$status"
}
