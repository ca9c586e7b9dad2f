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

# A Windows parent reads the events of the windowed program through a pipe.
piped=$(wine cmd /c "$(winepath -w "$helper") --status | more" | tr -d '\r' | head -n 1) || true
check "a Windows parent reads --status through a pipe" \
    test "$piped" = '{"event": "status", "linked": false}'

# The executable as built: windowed, with a manifest for long paths, UTF-8 as
# its code page and no elevation; the Meld helper stays a console program.
meld="$win_build/plugins/meld/kestrune-meld.exe"
subsystem() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^Subsystem[[:space:]]*[0-9a-f]*[[:space:]]*//p'; }
check "Kestrune.exe is a windowed program" grep -q "Windows GUI" <<<"$(subsystem "$helper")"
check "kestrune-meld.exe is a console program" grep -q "Windows CUI" <<<"$(subsystem "$meld")"
for exe in "$helper" "$meld"; do
    check "$(basename "$exe") embeds its manifest" \
        bash -c "grep -aq '<longPathAware[^>]*>true<' '$exe' && grep -aq '<activeCodePage[^>]*>UTF-8<' '$exe' \
            && grep -aq 'level=\"asInvoker\"' '$exe'"
done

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

# ffmpeg found in a PATH folder outside ASCII, a scene name outside ASCII, and
# a clip over the upload limit re-encoded in an output root outside ASCII.
# (Noise keeps the bitrate up, so half the size still leaves a sane bitrate.)
mkdir -p "$work/tools-Ωmega" "$work/out-Ωmega"
cp "$deps/bin/ffmpeg.exe" "$deps/bin/ffprobe.exe" "$work/tools-Ωmega/"
ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=30 -f lavfi -i sine=frequency=440 \
    -t 35 -vf noise=alls=30:allf=t+u -c:v libx264 -preset veryfast -b:v 2M -c:a aac -shortest \
    "$work/busy.mp4"
limit=$(($(stat -c %s "$work/busy.mp4") / 2))
curl -sf -X POST "$KESTRUNE_API/admin/config" -d "{\"max_bytes\": $limit}" >/dev/null
result=$(WINEPATH="$(winepath -w "$work/tools-Ωmega")" wine "$helper" --process \
    "$(winepath -w "$work/busy.mp4")" --seconds 30 --scene "Szene Ω" \
    --save-dir "$(winepath -w "$work/out-Ωmega")" | tr -d '\r' | tail -n 1) || true
curl -sf -X POST "$KESTRUNE_API/admin/config" -d '{"max_bytes": 99614720}' >/dev/null
check "an over-limit clip in a non-ASCII root ends done" grep -q '^{"event": "done"' <<<"$result"
raw=$(find "$work/out-Ωmega/Kestrune/raw" -name '*_Szene_Ω_raw.mp4' 2>/dev/null | head -n 1)
check "the non-ASCII scene names the raw clip" test -n "$raw"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$raw" 2>/dev/null) || duration=0
check "ffmpeg in the non-ASCII PATH folder trimmed it" awk -v d="$duration" 'BEGIN { exit !(d > 29 && d < 31.5) }'
check "the shrunk upload copy is gone" test -z "$(find "$work/out-Ωmega" -name '*.upload.mp4')"
uploaded=$(curl -sf "$KESTRUNE_API/admin/clips" | python3 -c 'import json,sys; print(json.load(sys.stdin)["clips"][-1]["bytes"])')
check "what went up fits the limit" test "$uploaded" -le "$limit"

# Packaged: the ffmpeg the installer puts beside the executable, with none on the PATH.
mkdir -p "$work/app/ffmpeg"
cp "$helper" "$work/app/"
cp "$deps/bin/ffmpeg.exe" "$deps/bin/ffprobe.exe" "$work/app/ffmpeg/"
selftest=$(WINEPATH= wine "$work/app/Kestrune.exe" --selftest | tr -d '\r' | tail -n 1) || true
check "the packaged executable says so" grep -q '"frozen": true' <<<"$selftest"
check "and uses the ffmpeg beside it" grep -q 'app\\\\ffmpeg\\\\ffmpeg.exe' <<<"$selftest"

# Windows' own attrib runs, never one planted in the working folder; a
# read-only replay is still copied.
mkdir -p "$work/planted" "$work/out-planted"
cp "$win_build/tests/support/kestrune_planted_tool.exe" "$work/planted/attrib.exe"
cp "$work/replay.mp4" "$work/read-only.mp4"
chmod 444 "$work/read-only.mp4"
result=$(cd "$work/planted" && WINEPATH= wine "$helper" --process \
    "$(winepath -w "$work/read-only.mp4")" --seconds 30 \
    --save-dir "$(winepath -w "$work/out-planted")" | tr -d '\r' | tail -n 1) || true
check "a read-only replay ends done" grep -q '^{"event": "done"' <<<"$result"
check "the attrib.exe planted in the working folder never ran" test ! -e "$work/planted/planted-tool-ran"
hidden=$(wine cmd /c attrib "$(winepath -w "$work/out-planted/Kestrune/.kestrune")" | tr -d '\r') || true
check "Windows' attrib hid the metadata folder" grep -q '^[^\\]*H' <<<"$hidden"

# The Windows profile, not a HOME a Unix-like shell set, holds the Videos
# folder; a --save-dir written with "/" comes back in Windows' own form.
profile=$(wine cmd /c echo %USERPROFILE% | tr -d '\r')
recent=$(wine cmd /c "set HOME=C:\\elsewhere&& $(winepath -w "$helper") --recent" | tr -d '\r') || true
check "the Windows profile wins over HOME" grep -qF "\"folder\": \"${profile//\\/\\\\}\\\\Videos" <<<"$recent"
recent=$(wine "$helper" --recent --save-dir "C:/kestrune-smoke/out" | tr -d '\r') || true
check "event paths are in Windows' own form" \
    grep -qF '"folder": "C:\\kestrune-smoke\\out\\Kestrune\\formatted"' <<<"$recent"

check "kestrune-meld.exe answers --help" wine "$meld" --help >/dev/null

echo "Windows under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
