# Shared by the benchmarks' run.sh scripts: timing a side, and the median.
# shellcheck shell=bash

# measure OUT COMMAND...: the wall time in seconds to the microsecond
# (/usr/bin/time's hundredths can be as large as the whole difference),
# appended to OUT; GNU time's peak memory of the largest process of the side
# (KiB) to OUT.kib.
measure() {
    local out="$1" start
    shift
    start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -a -o "$out.kib" "$@" >/dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.6f\n", b - a}' >>"$out"
}

# median FILE: the median of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
