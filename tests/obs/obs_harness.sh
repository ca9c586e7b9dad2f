#!/usr/bin/env bash
# Runs a real OBS Studio (Debian's OBS 29 with its built-in obs-websocket 5)
# for tests: headless under Xvfb, software rendering, and a home folder of its
# own, so the user's OBS and other test runs are never touched.
#
#   obs_harness.sh prepare ROOT   write an OBS home under ROOT: global.ini without
#                                 first-run questions, the profile "Kestrune" (Simple
#                                 output, recordings in ROOT/recordings, Replay Buffer
#                                 off) and the scene collection "Kestrune" (one scene
#                                 with a colour source; an empty one makes OBS ask)
#   obs_harness.sh start ROOT PORT
#                                 start Xvfb on a free display, a private session bus
#                                 and OBS on ROOT's home; wait until OBS's websocket
#                                 answers on 127.0.0.1:PORT
#                                 (the port comes from OBS's own configuration files)
#   obs_harness.sh stop ROOT      end OBS with SIGINT so it shuts down and saves its
#                                 files (SIGKILL after 20 s), then its session bus
#                                 and Xvfb; prints OBS_EXIT, OBS's exit status
#   obs_harness.sh log ROOT       print OBS's newest log and its standard output
#
# prepare and start print KEY=VALUE lines: OBS_HOME, OBS_CONFIG_DIR (the folder
# holding global.ini), OBS_RECORDINGS, and after start DISPLAY and OBS_PID.
# The harness installs nothing; obs, Xvfb and friends come from scripts/common.sh.
set -euo pipefail

usage() {
    sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 2 ] || usage
command=$1
root=$(mkdir -p "$2" && cd "$2" && pwd)
home="$root/home"
obs_dir="$home/.config/obs-studio"
recordings="$root/recordings"

print_paths() {
    echo "OBS_HOME=$home"
    echo "OBS_CONFIG_DIR=$obs_dir"
    echo "OBS_RECORDINGS=$recordings"
}

prepare() {
    mkdir -p "$obs_dir/basic/profiles/Kestrune" "$obs_dir/basic/scenes" "$recordings"
    # FirstRun=true records that the first run happened: no auto-configuration
    # question. The Pre*Defaults keys stop OBS from migrating old defaults.
    cat >"$obs_dir/global.ini" <<INI
[General]
Pre19Defaults=false
Pre21Defaults=false
Pre23Defaults=false
Pre24.1Defaults=false
FirstRun=true
LastVersion=486539266
EnableAutoUpdates=false
ConfirmOnExit=false

[Basic]
Profile=Kestrune
ProfileDir=Kestrune
SceneCollection=Kestrune
SceneCollectionFile=Kestrune

[BasicWindow]
gridMode=false
SysTrayEnabled=false
WarnBeforeStartingStream=false
WarnBeforeStoppingStream=false
WarnBeforeStoppingRecord=false
INI
    cat >"$obs_dir/basic/profiles/Kestrune/basic.ini" <<INI
[General]
Name=Kestrune

[Video]
BaseCX=640
BaseCY=360
OutputCX=640
OutputCY=360
FPSType=0
FPSCommon=30

[Output]
Mode=Simple

[SimpleOutput]
FilePath=$recordings
RecFormat=mkv
RecQuality=Stream
VBitrate=500
ABitrate=64
StreamEncoder=x264
RecEncoder=x264
Preset=ultrafast
RecRB=false
RecRBTime=20

[AdvOut]
RecFilePath=$recordings
RecFormat=mkv
RecRB=false
RecRBTime=20
INI
    cat >"$obs_dir/basic/scenes/Kestrune.json" <<'JSON'
{
    "name": "Kestrune",
    "current_scene": "Scene",
    "current_program_scene": "Scene",
    "current_transition": "Fade",
    "transition_duration": 300,
    "transitions": [],
    "groups": [],
    "quick_transitions": [],
    "saved_projectors": [],
    "modules": {},
    "scene_order": [{"name": "Scene"}],
    "sources": [
        {
            "id": "color_source",
            "versioned_id": "color_source_v3",
            "name": "Color",
            "uuid": "5c1f4a0e-9b63-4c43-8f3e-0d6a1c2b7e01",
            "settings": {"color": 4278231200, "width": 640, "height": 360},
            "enabled": true,
            "flags": 0,
            "mixers": 0,
            "volume": 1.0,
            "muted": false,
            "private_settings": {}
        },
        {
            "id": "scene",
            "versioned_id": "scene",
            "name": "Scene",
            "uuid": "5c1f4a0e-9b63-4c43-8f3e-0d6a1c2b7e02",
            "settings": {
                "id_counter": 1,
                "custom_size": false,
                "items": [
                    {
                        "name": "Color",
                        "source_uuid": "5c1f4a0e-9b63-4c43-8f3e-0d6a1c2b7e01",
                        "id": 1,
                        "visible": true,
                        "locked": false,
                        "pos": {"x": 0.0, "y": 0.0},
                        "scale": {"x": 1.0, "y": 1.0},
                        "rot": 0.0,
                        "align": 5,
                        "bounds_type": 0,
                        "bounds": {"x": 0.0, "y": 0.0},
                        "crop_left": 0,
                        "crop_top": 0,
                        "crop_right": 0,
                        "crop_bottom": 0
                    }
                ]
            },
            "enabled": true,
            "flags": 0,
            "mixers": 0,
            "volume": 1.0,
            "muted": false,
            "private_settings": {}
        }
    ]
}
JSON
    print_paths
}

port_answers() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

alive() {
    [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

# Waits up to 10 s until the program started as NAME (NAME.pid, NAME.log)
# has written OUTPUT, the file it reports its readiness in.
await_output() {
    local name=$1 output=$2 what=$3 waited=0
    until [ -s "$root/$output" ]; do
        if ! alive "$root/$name.pid" || [ $waited -ge 100 ]; then
            echo "$what did not start:" >&2
            cat "$root/$name.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

start() {
    local port=$1
    [ -f "$obs_dir/global.ini" ] || prepare >/dev/null
    if alive "$root/obs.pid"; then
        echo "OBS already runs for $root" >&2
        return 1
    fi
    # Xvfb picks a free display itself and writes its number once it is ready.
    rm -f "$root/display"
    setsid Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp \
        3>"$root/display" >"$root/xvfb.log" 2>&1 &
    echo $! >"$root/xvfb.pid"
    await_output xvfb display Xvfb || return 1
    local display=":$(tr -d '\n' <"$root/display")"

    # A session bus of its own: without one, libdbus starts a bus through the
    # X display that nothing ever stops; with an address that leads nowhere,
    # OBS sometimes hangs on its way out.
    rm -f "$root/bus"
    setsid dbus-daemon --session --nofork --nopidfile --print-address=3 \
        3>"$root/bus" >"$root/bus.log" 2>&1 </dev/null &
    echo $! >"$root/bus.pid"
    await_output bus bus "the session bus" || return 1
    local bus
    bus=$(head -n 1 "$root/bus")

    # Debian's OBS finds its data under /usr/share; --multi skips the question
    # about another OBS running (parallel test programs each run one).
    # A small parent stays with OBS to write its exit status to obs.exit.
    rm -f "$root/obs.pid" "$root/obs.exit"
    (
        cd "$root"
        export HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display"
        export LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="$bus"
        unset XDG_RUNTIME_DIR WAYLAND_DISPLAY
        exec setsid bash -c '
            set -m
            obs --multi --disable-updater --disable-shutdown-check \
                --disable-missing-files-check --collection Kestrune --profile Kestrune \
                >"$1/obs.out" 2>&1 </dev/null &
            echo $! >"$1/obs.pid.new" && mv "$1/obs.pid.new" "$1/obs.pid"
            wait $!
            echo $? >"$1/obs.exit"' _ "$root" >/dev/null 2>&1 </dev/null
    ) &
    local waited=0
    until [ -s "$root/obs.pid" ]; do
        [ $waited -ge 100 ] && { echo "OBS did not start" >&2; return 1; }
        sleep 0.1
        waited=$((waited + 1))
    done

    waited=0
    until port_answers "$port"; do
        if ! alive "$root/obs.pid"; then
            echo "OBS exited before its websocket answered on port $port" >&2
            return 1
        fi
        if [ $waited -ge 600 ]; then
            echo "OBS's websocket did not answer on port $port within 60 s" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    print_paths
    echo "DISPLAY=$display"
    echo "OBS_PID=$(cat "$root/obs.pid")"
}

stop_pid() {
    local pidfile=$1 grace=$2 signal=$3
    alive "$pidfile" || { rm -f "$pidfile"; return 0; }
    local pid
    pid=$(cat "$pidfile")
    kill -"$signal" "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt $((grace * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "$(basename "$pidfile" .pid) ignored SIG$signal for ${grace} s; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

stop() {
    stop_pid "$root/obs.pid" 20 INT
    local waited=0
    while [ ! -s "$root/obs.exit" ] && [ $waited -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if [ -s "$root/obs.exit" ]; then
        echo "OBS_EXIT=$(cat "$root/obs.exit")"
    fi
    stop_pid "$root/bus.pid" 5 TERM
    stop_pid "$root/xvfb.pid" 5 TERM
}

show_log() {
    local newest
    newest=$(ls -t "$obs_dir/logs"/*.txt 2>/dev/null | head -n 1 || true)
    if [ -n "$newest" ]; then
        echo "==== OBS log $newest"
        cat "$newest"
    fi
    if [ -f "$root/obs.out" ]; then
        echo "==== OBS standard output"
        tail -n 200 "$root/obs.out"
    fi
}

case "$command" in
prepare) prepare ;;
start) [ $# -ge 3 ] || usage; start "$3" ;;
stop) stop ;;
log) show_log ;;
*) usage ;;
esac
