#!/usr/bin/env bash
# Verified installer download: `Kestrune --download-update` against the local
# reference service over HTTPS, beside `curl -o` followed by `sha256sum` of the
# same file and beside the one-pass `curl | tee FILE | openssl dgst -sha256`,
# alternated in the same run. The helper's own digest check is part of its run;
# the test that the file is right is done outside the timed command. Prints
# median wall times, the ratios and the peak memory of each side (also for a
# small installer, to show it stays flat).
#
#   bench/update_download/run.sh [RUNS] [MIB]     defaults: 5 runs, 200 MiB
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

RUNS="${1:-5}"
MIB="${2:-200}"
SMALL_MIB=8

ensure_packages "${KESTRUNE_PACKAGES[@]}" time
use_release_build Kestrune kestrune-refservice
make_scratch
mkdir -p "$work/home" "$work/tmp" "$work/curl"

start_refservice --https --latest-version 1.0.7 --installer-size $((MIB * 1048576))
ca="$work/service/tls/cert.pem"

# The published URL and digest; the first request also makes and hashes the file.
latest() { curl -sS --cacert "$ca" "$api/api/desktop/latest"; }
field() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p"; }
set_size() {
    curl -sS --cacert "$ca" -o /dev/null -H 'Content-Type: application/json' \
        -d "{\"installer_size\": $(($1 * 1048576))}" "$api/admin/config"
    reply="$(latest)"
    url="$api$(field url <<<"$reply")"
    sha="$(field sha256 <<<"$reply")"
    curl -sS --cacert "$ca" -o /dev/null "$url" # warm the page cache for both sides
}

# Runs one side under GNU time; appends "seconds kilobytes" to $1.
measure() {
    local out="$1"
    shift
    /usr/bin/time -f '%e %M' -a -o "$out" "$@" >/dev/null
}

ours() {
    env XDG_CONFIG_HOME="$work/home" HOME="$work/home" TMPDIR="$work/tmp" \
        KESTRUNE_API="$api" KESTRUNE_CA_BUNDLE="$ca" \
        "$BIN/desktop/Kestrune" --download-update >"$work/events"
    grep -q '"event": "downloaded"' "$work/events" || { cat "$work/events" >&2; return 1; }
}
# Outside the timed command: the helper checked the digest itself while the
# file streamed in; this only proves that it did.
check_ours() {
    local got
    got="$(sha256sum "$work"/tmp/kestrune-update-*/Kestrune-Setup.exe | cut -d' ' -f1)"
    [ "$got" = "$sha" ] || { echo "downloaded file differs" >&2; return 1; }
    rm -rf "$work"/tmp/kestrune-update-*
}

# Download, then read the file again for its digest.
baseline() {
    curl -sS --cacert "$ca" -o "$work/curl/Kestrune-Setup.exe" "$url" &&
        sha256sum "$work/curl/Kestrune-Setup.exe" | grep -q "^$sha "
    rm -f "$work/curl/Kestrune-Setup.exe"
}
# The digest taken while the bytes stream to the file, in one pass as the helper does.
one_pass() {
    local got
    got="$(curl -sS --cacert "$ca" "$url" | tee "$work/curl/Kestrune-Setup.exe" |
        openssl dgst -sha256 -r | cut -d' ' -f1)"
    rm -f "$work/curl/Kestrune-Setup.exe"
    [ "$got" = "$sha" ]
}
export -f ours check_ours baseline one_pass
export work api ca url sha BIN

median_col() { sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }
max_col() { awk -v c="$2" '$c>m {m=$c} END {print m}' "$1"; }

# Small installer first: the peak memory must not depend on the size.
set_size "$SMALL_MIB"
export url sha
measure "$work/small_ours" bash -c ours
check_ours
measure "$work/small_base" bash -c baseline

set_size "$MIB"
export url sha
for _ in $(seq "$RUNS"); do
    measure "$work/base" bash -c baseline
    measure "$work/one" bash -c one_pass
    measure "$work/ours" bash -c ours
    check_ours
done

t_ours="$(median_col "$work/ours" 1)"
t_base="$(median_col "$work/base" 1)"
t_one="$(median_col "$work/one" 1)"
printf 'installer: %d MiB over HTTPS, %d runs each, alternated, medians\n' "$MIB" "$RUNS"
printf '  Kestrune --download-update     : %6.2f s  peak RSS %6d KiB\n' "$t_ours" "$(max_col "$work/ours" 2)"
printf '  curl -o + sha256sum            : %6.2f s  peak RSS %6d KiB\n' "$t_base" "$(max_col "$work/base" 2)"
printf '  curl | tee | openssl dgst      : %6.2f s  peak RSS %6d KiB\n' "$t_one" "$(max_col "$work/one" 2)"
awk -v a="$t_ours" -v b="$t_base" -v c="$t_one" 'BEGIN {
    printf "  ratio Kestrune / (curl -o + sha256sum): %.2f\n", a / b
    printf "  ratio Kestrune / one-pass curl | tee | openssl: %.2f (goal: at most 1.05)\n", a / c }'
printf 'peak RSS of Kestrune at %d MiB: %d KiB (at %d MiB: %d KiB)\n' \
    "$SMALL_MIB" "$(max_col "$work/small_ours" 2)" "$MIB" "$(max_col "$work/ours" 2)"
