#!/usr/bin/env bash
# A dead service: 20 parked jobs and a service that accepts connections and
# never answers (a captive portal, a stalled load balancer). Times, from the
# start of `Kestrune --process`, its "saved" event (goal: within 1 s) and the
# end of the run (goal: within twice the read limit: the first parked job
# waits it out, the pass stops, the new clip waits it out once). The read
# limit is shortened to READ_LIMIT seconds through KESTRUNE_TEST_READ_LIMIT so
# a run takes seconds; both goals scale with it.
#
#   bench/dead_service/run.sh [RUNS] [READ_LIMIT]     defaults: 3 runs, 5 s
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

RUNS="${1:-3}"
READ_LIMIT="${2:-5}"
JOBS=20

ensure_packages "${KESTRUNE_PACKAGES[@]}"
use_release_build Kestrune
make_scratch
mkdir -p "$work/home/config/Kestrune"

# A listener that never accepts: the kernel completes the handshakes in its
# backlog, and no byte ever comes back.
python3 - "$work/port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(3600)
PY
listener=$!
trap 'kill $listener 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
api="http://127.0.0.1:$(cat "$work/port")"
printf '{"device_token": "tok", "device_id": "dev-1", "login": "ann"}' \
    >"$work/home/config/Kestrune/device.json"
ffmpeg -v error -y -f lavfi -i "testsrc=size=320x180:rate=30:duration=3" \
    -f lavfi -i "sine=duration=3" -c:v libx264 -c:a aac -shortest "$work/replay.mp4"

make_queue() {
    local i stamp raw
    rm -rf "$work/out" && mkdir -p "$work/out/Kestrune/raw" "$work/out/Kestrune/pending"
    for i in $(seq 1 "$JOBS"); do
        stamp="$(printf '2024-05-01_21-07-%02d' "$i")"
        raw="$work/out/Kestrune/raw/${stamp}_obs_raw.mp4"
        cp "$work/replay.mp4" "$raw"
        printf '{"raw": "%s", "duration": 3.0, "keep_last": 60, "prefs": {}, "created": 1.0, "error": "HTTP 503: {}", "tries": 1}' \
            "$raw" >"$work/out/Kestrune/pending/${stamp}_obs_raw.mp4.json"
    done
    # A real queue's files were written long before: the run's last flush must
    # not write out the whole freshly made queue.
    sync
}

# Prints "seconds-to-saved seconds-to-end" for one run.
one_run() {
    local start saved=""
    start="$(date +%s.%N)"
    while IFS= read -r line; do
        if [ -z "$saved" ] && [[ "$line" == *'"Kestrune: saved '* ]]; then
            saved="$(date +%s.%N)"
        fi
        printf '%s\n' "$line" >>"$work/events"
    done < <(env XDG_CONFIG_HOME="$work/home/config" HOME="$work/home" KESTRUNE_API="$api" \
        KESTRUNE_TEST_READ_LIMIT="$READ_LIMIT" \
        "$BIN/desktop/Kestrune" --process "$work/replay.mp4" --save-dir "$work/out")
    local end
    end="$(date +%s.%N)"
    grep -q '"event": "pending"' "$work/events" || { cat "$work/events" >&2; return 1; }
    awk -v s="$start" -v a="${saved:-$end}" -v e="$end" 'BEGIN {printf "%.3f %.3f\n", a - s, e - s}'
}

rm -f "$work/times"
for _ in $(seq "$RUNS"); do
    make_queue
    : >"$work/events"
    one_run >>"$work/times"
    tried="$(grep -l '"tries": 2' "$work/out/Kestrune/pending/2024-"*.json | wc -l)"
    [ "$tried" -eq 1 ] || { echo "expected one parked job tried, found $tried" >&2; exit 1; }
done
median_col() { sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }
printf '%d parked jobs, a service that never answers, read limit %d s, %d runs, medians\n' \
    "$JOBS" "$READ_LIMIT" "$RUNS"
printf '  "saved" event after %6.3f s (goal: within 1 s)\n' "$(median_col "$work/times" 1)"
awk -v e="$(median_col "$work/times" 2)" -v l="$READ_LIMIT" \
    'BEGIN {printf "  run over after    %6.3f s = %.2f read limits (goal: at most 2)\n", e, e / l}'
echo "  untried parked jobs: $((JOBS - 1)) left with their tries unchanged"
