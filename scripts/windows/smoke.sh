#!/usr/bin/env bash
# Runs the Windows build of the helper under Wine against the reference
# service running natively: an unlinked status, then one clip end to end (raw
# copy trimmed by the Windows ffmpeg.exe, upload, wait, download).
#
#   smoke.sh WINDOWS_BUILD NATIVE_BUILD DEPS_PREFIX
set -euo pipefail

source "$(dirname "$0")/wine.sh"

win_build=$(cd "$1" && pwd)
native_build=$(cd "$2" && pwd)
deps=$(cd "$3" && pwd)
work=$(mktemp -d)
SERVICE_PID=""
cleanup() {
    [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    wineserver -k 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The helper finds ffmpeg.exe and ffprobe.exe on the Windows PATH.
wine_setup "$win_build" "$deps"
helper="$win_build/desktop/Kestrune.exe"
passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}

start_refservice "$native_build" "$work"
KESTRUNE_API=$(service_url http "$work")
export KESTRUNE_API

# The prefix is kept between runs: start from no configuration of ours.
appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")
rm -rf "$appdata/Kestrune"
status=$(wine "$helper" --status | tr -d '\r') || true
check "an unlinked --status" test "$status" = '{"event": "status", "linked": false}'

mkdir -p "$appdata/Kestrune"
curl -sf -X POST "$KESTRUNE_API/admin/devices" -d '{}' >"$appdata/Kestrune/device.json"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 35 -c:v libx264 -c:a aac -shortest \
    "$work/replay.mp4"
mkdir -p "$work/out"
result=$(wine "$helper" --process "$(winepath -w "$work/replay.mp4")" --seconds 30 \
    --save-dir "$(winepath -w "$work/out")" | tr -d '\r' | tail -n 1) || true
check "--process ends done" grep -q '^{"event": "done"' <<<"$result"
short=$(find "$work/out/Kestrune/formatted" -name '*_Kestrune.mp4' 2>/dev/null | head -n 1)
check "the Short is downloaded" test -s "$short"
raw=$(find "$work/out/Kestrune/raw" -name '*_obs_raw.mp4' 2>/dev/null | head -n 1)
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$raw") || duration=0
check "the raw clip is trimmed to 30 s" awk -v d="$duration" 'BEGIN { exit !(d > 29 && d < 31.5) }'

# Two clips saved in the same second must get two names, not one file.
mkdir -p "$work/pair"
pair=()
for run in 1 2; do
    WINEPATH= wine "$helper" --process "$(winepath -w "$work/replay.mp4")" --seconds 30 \
        --save-dir "$(winepath -w "$work/pair")" >"$work/pair-$run.out" 2>&1 &
    pair+=($!)
done
for run in 0 1; do
    check "clip $((run + 1)) of the pair ends done" wait "${pair[$run]}"
done
raws=$(find "$work/pair/Kestrune/raw" -name '*_obs_raw*.mp4' -size +0 2>/dev/null | wc -l)
check "two clips in the same second keep two raw files" test "$raws" -eq 2
# Without ffmpeg on the PATH the raw clip is a plain copy of the replay.
copy=$(find "$work/pair/Kestrune/raw" -name '*_obs_raw*.mp4' 2>/dev/null | head -n 1)
check "the plain copy keeps the whole replay" cmp -s "$copy" "$work/replay.mp4"

# Names outside ASCII: a replay name, a save folder and a user's APPDATA.
cp "$work/replay.mp4" "$work/リプレイ.mp4"
mkdir -p "$work/out-Jürgen"
result=$(wine "$helper" --process "$(winepath -w "$work/リプレイ.mp4")" --seconds 30 \
    --save-dir "$(winepath -w "$work/out-Jürgen")" | tr -d '\r' | tail -n 1) || true
check "a non-ASCII replay name and save folder end done" grep -q '^{"event": "done"' <<<"$result"
check "the Short lands in the non-ASCII folder" \
    test -n "$(find "$work/out-Jürgen/Kestrune/formatted" -name '*_Kestrune.mp4' -size +0 2>/dev/null)"
# Wine sets APPDATA itself for a program started from Linux; a Windows parent
# (cmd) passes on what it sets.
mkdir -p "$work/Дмитрий"
status=$(wine cmd /c "set APPDATA=$(winepath -w "$work/Дмитрий")&& $(winepath -w "$helper") --status" |
    tr -d '\r') || true
check "--status with a non-ASCII APPDATA" test "$status" = '{"event": "status", "linked": false}'
check "the helper log is kept under that APPDATA" test -s "$work/Дмитрий/Kestrune/logs/helper.log"

check "kestrune-meld.exe answers --help" wine "$win_build/plugins/meld/kestrune-meld.exe" --help >/dev/null

echo "Windows under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
