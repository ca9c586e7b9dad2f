#!/usr/bin/env bash
# The clip pipeline's own overhead: `Kestrune --process` of a 120 s clip against
# the local reference service (clips finish at once and yield no video, so the
# service's processing and the download are left out) beside the bare work it
# wraps, an ffmpeg stream copy of the last 120 s plus a `curl` upload of that
# file, alternating the two. Then the helper's peak memory while it uploads a
# 1 GiB clip, beside the same for a small clip: it must not grow with the size.
#
#   bench/process_upload/run.sh [RUNS]     default: 5 runs of each side
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

RUNS="${1:-5}"

ensure_packages "${KESTRUNE_PACKAGES[@]}" time
use_release_build Kestrune kestrune-refservice
make_scratch
mkdir -p "$work/home/config/Kestrune" "$work/out" "$work/base"

start_refservice --instant --videos-per-clip 0 --max-bytes 2147483648 --monthly-limit 1000000
curl -sSf -X POST "$api/admin/devices" >"$work/home/config/Kestrune/device.json"
token="$(sed -n 's/.*"device_token": *"\([^"]*\)".*/\1/p' "$work/home/config/Kestrune/device.json")"

# A replay of `seconds` at a constant `rate` (bits/s): a 2 s seed, looped by stream copy.
make_replay() {
    local out="$1" seconds="$2" rate="$3"
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=2" \
        -f lavfi -i "sine=frequency=440:duration=2" -c:v libx264 -preset veryfast -g 30 \
        -b:v "$rate" -minrate "$rate" -maxrate "$rate" -bufsize "$rate" \
        -x264-params nal-hrd=cbr -c:a aac -b:a 128k -shortest "$work/seed.mp4"
    ffmpeg -v error -y -stream_loop -1 -i "$work/seed.mp4" -t "$seconds" -c copy "$out"
}

echo "making the replays"
make_replay "$work/replay.mp4" 150 5M      # the last 120 s are about 75 MB
make_replay "$work/big.mp4" 120 72M        # about 1 GiB
make_replay "$work/small.mp4" 120 500k     # about 9 MB
cat "$work/replay.mp4" "$work/big.mp4" "$work/small.mp4" >/dev/null # warm the page cache

helper() {
    env XDG_CONFIG_HOME="$work/home/config" HOME="$work/home" KESTRUNE_API="$api" \
        "$BIN/desktop/Kestrune" --process "$1" --seconds 120 --save-dir "$work/out" \
        >"$work/events"
    grep -q '"event": "done"' "$work/events" || { cat "$work/events" >&2; return 1; }
}
ours() { helper "$work/replay.mp4"; }
baseline() {
    ffmpeg -v error -y -sseof -120 -i "$work/replay.mp4" -c copy -movflags +faststart \
        "$work/base/raw.mp4"
    curl -sSf -o /dev/null -X POST -T "$work/base/raw.mp4" -H "Expect:" \
        -H "Authorization: Bearer $token" -H "Content-Type: video/mp4" \
        -H "X-Clip-Duration: 120.0" "$api/api/addon/clips?source=obs"
}
# The same with the one duration probe a real uploader needs for X-Clip-Duration.
probed_baseline() {
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/replay.mp4" >/dev/null
    baseline
}
export -f helper ours baseline probed_baseline
export work api token BIN

# Runs one side under GNU time; appends "seconds" to $1. Outputs are cleared between runs.
measure() {
    local out="$1"
    shift
    /usr/bin/time -f '%e' -a -o "$out" "$@" >/dev/null
    rm -rf "$work/out/Kestrune/raw" "$work/base/raw.mp4" "$work/service/uploads"
}
median() { sort -n "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for _ in $(seq "$RUNS"); do
    measure "$work/t_base" bash -c baseline
    measure "$work/t_probed" bash -c probed_baseline
    measure "$work/t_ours" bash -c ours
done
t_ours="$(median "$work/t_ours")"
t_base="$(median "$work/t_base")"
t_probed="$(median "$work/t_probed")"
printf 'clip: last 120 s of a 150 s 720p replay (%d MB), %d runs each, medians\n' \
    "$(($(stat -c %s "$work/replay.mp4") * 120 / 150 / 1000000))" "$RUNS"
printf '  Kestrune --process                 : %6.2f s\n' "$t_ours"
printf '  ffmpeg stream copy + curl upload   : %6.2f s\n' "$t_base"
printf '  the same after one ffprobe         : %6.2f s\n' "$t_probed"
awk -v a="$t_ours" -v b="$t_base" -v c="$t_probed" 'BEGIN {
    printf "  wall time ratio (Kestrune / baseline): %.2f (goal: at most 1.15)\n", a / b
    printf "  wall time ratio (Kestrune / baseline with one probe): %.2f\n", a / c }'

# Peak resident memory of the helper process itself (VmHWM), sampled while it runs.
peak_kib() {
    helper "$1" &
    local pid=$! peak=0 now
    while kill -0 "$pid" 2>/dev/null; do
        now="$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)"
        [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak="$now"
        sleep 0.02
    done
    wait "$pid"
    rm -rf "$work/out/Kestrune/raw" "$work/service/uploads"
    echo "$peak"
}
# The helper runs under bash here: sample the Kestrune process, not the shell.
helper() {
    exec env XDG_CONFIG_HOME="$work/home/config" HOME="$work/home" KESTRUNE_API="$api" \
        "$BIN/desktop/Kestrune" --process "$1" --seconds 120 --save-dir "$work/out" \
        >"$work/events"
}
small_kib="$(peak_kib "$work/small.mp4")"
big_kib="$(peak_kib "$work/big.mp4")"
grep -q '"event": "done"' "$work/events" || { cat "$work/events" >&2; exit 1; }
printf 'peak RSS of Kestrune --process: %d KiB for a %d MB clip, %d KiB for a %d MB clip (goal: under 32768 KiB, flat)\n' \
    "$small_kib" "$(($(stat -c %s "$work/small.mp4") / 1000000))" \
    "$big_kib" "$(($(stat -c %s "$work/big.mp4") / 1000000))"
