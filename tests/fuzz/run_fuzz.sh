#!/usr/bin/env bash
# Builds and runs the libFuzzer targets with clang++ (the main build uses GCC).
#   run_fuzz.sh build BUILD_DIR           configure and build the targets
#   run_fuzz.sh run BUILD_DIR TARGET      fuzz TARGET for a bounded run, starting
#                                         from the seeds in seeds/<name>
# A run lasts KESTRUNE_FUZZ_SECONDS (default 5, enough to keep the seeds and the
# nearby inputs covered in CI); set it higher for a deeper search by hand.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 2 ] || { sed -n '2,7p' "$0" >&2; exit 2; }
build=$2

case "$1" in
build)
    cmake -S "$here/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++}" -DKESTRUNE_SOURCE_DIR="$root" >/dev/null
    cmake --build "$build"
    ;;
run)
    target=$3
    corpus="$build/corpus-$target"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$here/seeds/${target#fuzz_}"/* "$corpus"/
    "$build/$target" -artifact_prefix="$build/" -runs=200000 -max_total_time="${KESTRUNE_FUZZ_SECONDS:-5}" -max_len=512 -print_final_stats=1 "$corpus"
    ;;
*)
    exit 2
    ;;
esac
