#!/usr/bin/env bash
# Builds the release tree and runs the helper start-up benchmark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"
ensure_packages "${KESTRUNE_PACKAGES[@]}"
build_preset ci
"$KESTRUNE_ROOT/build/ci/bench/helper_startup/bench_helper_startup" \
    "$KESTRUNE_ROOT/build/ci/desktop/Kestrune" \
    "$KESTRUNE_ROOT/build/ci/tools/refservice/kestrune-refservice" "${1:-30}"
