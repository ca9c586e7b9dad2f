# Shared by the Windows scripts: a Wine prefix of the build's own, and the
# reference service started natively for programs under Wine.
# shellcheck shell=bash

# wine_setup WINDOWS_BUILD DEPS_PREFIX: the prefix in the build folder, set up
# once before anything asks Wine for a path; ffmpeg.exe and ffprobe.exe on the
# Windows PATH.
wine_setup() {
    export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all
    wineboot -i >/dev/null 2>&1
    wineserver -w
    WINEPATH="$(winepath -w "$2/bin")"
    export WINEPATH
}

# start_refservice NATIVE_BUILD FOLDER [ARG...]: the native reference service
# with its data under FOLDER/service; its output lines in FOLDER/service.out.
# Sets SERVICE_PID; waits until it has printed `lines` "listening on" lines.
start_refservice() {
    local native_build=$1 folder=$2 lines=1
    shift 2
    case " $* " in *" --plain-port "*) lines=2 ;; esac
    "$native_build/tools/refservice/kestrune-refservice" --port 0 --data-dir "$folder/service" \
        "$@" >"$folder/service.out" 2>"$folder/service.log" &
    SERVICE_PID=$!
    local _
    for _ in $(seq 300); do
        [ "$(grep -c '^listening on ' "$folder/service.out" 2>/dev/null)" -ge "$lines" ] && return 0
        kill -0 "$SERVICE_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "the reference service did not start:" >&2
    cat "$folder/service.log" >&2
    return 1
}

# The URL the service printed for a scheme ("http" or "https").
service_url() {
    sed -n "s|^listening on \\($1://[^ ]*\\)|\\1|p" "$2/service.out" | head -n 1
}
