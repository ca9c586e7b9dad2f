#!/usr/bin/env bash
# `Kestrune --recent` over a "formatted" folder of N clips beside
# `find -printf` listing the same folder's videos with their times, the bare
# work it wraps (the sort of ten is left to find's reader). Both run under
# GNU time, which gives the peak memory; alternated, medians.
#
#   bench/recent_list/run.sh [RUNS] [N...]     defaults: 20 runs; N = 10 10000
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

RUNS="${1:-20}"
shift || true
SIZES=("${@:-10 10000}")
read -r -a SIZES <<<"${SIZES[*]}"

ensure_packages "${KESTRUNE_PACKAGES[@]}" time
use_release_build Kestrune
make_scratch
mkdir -p "$work/home/config"

# No `env` in between: its own exec would be counted to the helper.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config"
unset DBUS_SESSION_BUS_ADDRESS
ours=("$BIN/desktop/Kestrune" --recent --save-dir "$work/out")
baseline=(find "$work/out/Kestrune/formatted" -maxdepth 1 -name '*.mp4' -printf '%T@ %p\n')

source "$KESTRUNE_ROOT/bench/measure.sh"

printf '%d runs each, medians\n' "$RUNS"
printf '%6s %14s %14s %8s %14s %14s\n' N "Kestrune ms" "find ms" ratio "Kestrune KiB" "find KiB"
for n in "${SIZES[@]}"; do
    rm -rf "$work/out" && mkdir -p "$work/out/Kestrune/formatted"
    (cd "$work/out/Kestrune/formatted" && for i in $(seq 1 "$n"); do
        printf x >"2024-05-01_$(printf '%06d' "$i")_Kestrune.mp4"
    done)
    rm -f "$work"/t_*
    for _ in $(seq "$RUNS"); do
        measure "$work/t_base" "${baseline[@]}"
        measure "$work/t_ours" "${ours[@]}"
    done
    awk -v n="$n" -v a="$(median "$work/t_ours")" -v b="$(median "$work/t_base")" \
        -v ka="$(median "$work/t_ours.kib")" -v kb="$(median "$work/t_base.kib")" \
        'BEGIN {printf "%6d %14.2f %14.2f %8.2f %14d %14d\n", n, a * 1000, b * 1000, a / b, ka, kb}'
done
echo "goal: ratio at most 1.0 at 10 000 clips"
