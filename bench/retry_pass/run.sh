#!/usr/bin/env bash
# The retry pass: `Kestrune --process` with N parked jobs against the local
# reference service answering 503 to every upload, beside one `curl` process
# uploading the same N files and the new clip (`curl -T f1 URL -T f2 URL ...`).
# The service closes the connection after each 503, so both sides open N + 1
# connections, one per upload. The sides are alternated; the helper runs
# without ffmpeg on its search path, so its new clip is a plain copy and the
# difference is the queue's own work (records, locks, parking).
#
#   bench/retry_pass/run.sh [RUNS] [N...]     defaults: 3 runs; N = 10 100 1000
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

RUNS="${1:-3}"
shift || true
SIZES=("${@:-10 100 1000}")
read -r -a SIZES <<<"${SIZES[*]}"
CLIP_KIB=64

ensure_packages "${KESTRUNE_PACKAGES[@]}" time
use_release_build Kestrune kestrune-refservice
make_scratch
mkdir -p "$work/home/config/Kestrune" "$work/bin"
# Only what the helper needs besides ffmpeg: it finds none, so nothing is probed.
ln -s "$(command -v env)" "$work/bin/env"

start_refservice --instant --videos-per-clip 0 --monthly-limit 100000000
curl -sSf -X POST "$api/admin/devices" >"$work/home/config/Kestrune/device.json"
token="$(sed -n 's/.*"device_token": *"\([^"]*\)".*/\1/p' "$work/home/config/Kestrune/device.json")"
curl -sSf -o /dev/null -H 'Content-Type: application/json' \
    -d '{"path": "/api/addon/clips", "method": "POST", "status": 503, "times": -1}' \
    "$api/admin/faults"
head -c $((CLIP_KIB * 1024)) /dev/urandom >"$work/new.mp4"

# N parked jobs that failed once with 503, as _park leaves them.
make_queue() {
    local n="$1" i stamp raw
    rm -rf "$work/out" && mkdir -p "$work/out/Kestrune/raw" "$work/out/Kestrune/pending"
    for i in $(seq 1 "$n"); do
        stamp="$(printf '2024-05-01_%02d-%02d-%02d' $((i / 3600)) $((i / 60 % 60)) $((i % 60)))"
        raw="$work/out/Kestrune/raw/${stamp}_obs_raw.mp4"
        head -c $((CLIP_KIB * 1024)) /dev/urandom >"$raw"
        printf '{"raw": "%s", "duration": 30.0, "keep_last": 30, "prefs": {}, "created": 1.0, "error": "HTTP 503: {}", "tries": 1}' \
            "$raw" >"$work/out/Kestrune/pending/${stamp}_obs_raw.mp4.json"
    done
    cat "$work/out/Kestrune/raw/"* >/dev/null
    # Parked jobs were written long before the pass: on the disk, not waiting
    # in the page cache for the first flush of the helper's run to write them.
    sync
}

ours() {
    env -i HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" KESTRUNE_API="$api" \
        PATH="$work/bin" "$BIN/desktop/Kestrune" --process "$work/new.mp4" --save-dir "$work/out" \
        >"$work/events"
}
# Outside the timed part: the run's check, and the new clip's raw file,
# record, lock file and previous record removed, so every run sees the same queue.
after_ours() {
    grep -q '"event": "pending"' "$work/events" || { cat "$work/events" >&2; return 1; }
    find "$work/out/Kestrune" -newer "$work/new.mp4" \( -name '202[5-9]-*' -o -name '.202[5-9]-*' \) \
        -delete
}
baseline() {
    local args=() f
    for f in "$work/out/Kestrune/raw/"*.mp4 "$work/base-new.mp4"; do
        args+=(-T "$f" "$api/api/addon/clips?source=obs")
    done
    curl -s -o /dev/null -X POST -H "Expect:" -H "Authorization: Bearer $token" \
        -H "Content-Type: video/mp4" -H "X-Clip-Duration: 30.0" -H "X-Clip-Keep-Last: 30" \
        "${args[@]}"
}
export -f ours baseline
export work api token BIN

source "$KESTRUNE_ROOT/bench/measure.sh"

printf 'parked jobs of %d KiB, the service answers 503 to every upload; %d runs each, medians\n' \
    "$CLIP_KIB" "$RUNS"
printf '%6s %14s %14s %8s %12s %14s %14s\n' N "Kestrune s" "curl -T s" ratio connections \
    "Kestrune KiB" "curl KiB"
for n in "${SIZES[@]}"; do
    make_queue "$n"
    rm -f "$work/t_ours" "$work/t_base" "$work/t_ratio" "$work/t_ours.kib" "$work/t_base.kib"
    for _ in $(seq "$RUNS"); do
        cp "$work/new.mp4" "$work/base-new.mp4"
        measure "$work/t_base" bash -c baseline
        rm -f "$work/base-new.mp4"
        curl -sSf -o /dev/null -X DELETE "$api/admin/stats"
        measure "$work/t_ours" bash -c ours
        after_ours
    done
    conns="$(curl -sSf "$api/admin/stats" | sed -n 's/.*"connections": *\([0-9]*\).*/\1/p')"
    left="$(find "$work/out/Kestrune/pending" -name '*.json' | wc -l)"
    [ "$left" -eq "$n" ] || { echo "expected $n parked jobs, found $left" >&2; exit 1; }
    # The ratio is the median of each run's own ratio: the two sides of a run
    # ran one after the other, so a slow spell of this machine hits both.
    paste "$work/t_ours" "$work/t_base" | awk '{print $1 / $2}' >"$work/t_ratio"
    awk -v n="$n" -v a="$(median "$work/t_ours")" -v b="$(median "$work/t_base")" \
        -v r="$(median "$work/t_ratio")" -v c="$conns" \
        -v ka="$(median "$work/t_ours.kib")" -v kb="$(median "$work/t_base.kib")" \
        'BEGIN {printf "%6d %14.3f %14.3f %8.2f %12s %14d %14d\n", n, a, b, r, c, ka, kb}'
done
echo "goal: ratio at most 1.3 at every N, Kestrune's memory at most curl's + 4 MiB at 10 000;"
echo "connections: those of the helper's last run (N + 1:"
echo "the service closes the connection after each 503, for curl as for the helper)"
