#!/usr/bin/env bash
# Runs the Windows build's test programs under Wine, against one reference
# service running natively (each fixture resets it), and reports the counts.
#
#   tests.sh WINDOWS_BUILD NATIVE_BUILD DEPS_PREFIX [GTEST_FILTER]
#
# KEEP_WORK=1 keeps the work folder (each program's output and JSON report).
set -euo pipefail
source "$(dirname "$0")/wine.sh"

win_build=$(cd "$1" && pwd)
native_build=$(cd "$2" && pwd)
deps=$(cd "$3" && pwd)
filter=${4:-*}
work=$(mktemp -d)
SERVICE_PID=""
cleanup() {
    [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    mountpoint -q "$work/small-disk" 2>/dev/null && umount "$work/small-disk"
    wineserver -k 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] && echo "work folder kept: $work" || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" INT TERM

# The helper's own tests: storage, naming and crypto; the command line; the
# pipeline and its child processes; the updates.
programs=(
    client/test_client_unit
    cli/test_cli_unit
    pipeline/test_pipeline_unit
    pipeline/test_pipeline_process
    updater/test_updater_unit
    client/test_client_service
    cli/test_helper_cli
    pipeline/test_pipeline_service
    pipeline/test_pipeline_helper
    updater/test_updater_service
    updater/test_updater_commands
)

wine_setup "$win_build" "$deps"

# Its certificate made here with an RSA key: the service makes a new P-256
# one each start, and Wine's Schannel now and then finds such a certificate's
# own signature not valid (chain error 0x8), failing every TLS case of a run.
mkdir -p "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Kestrune test service/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign" \
    -addext "extendedKeyUsage=serverAuth" \
    -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null

# One service with a TLS and a plain listener over one state; the fixtures
# talk to it over plain HTTP, the clients under test over either.
start_refservice "$native_build" "$work" --https --plain-port 0 --tls-dir "$work/tls"
tls_port=$(service_url https "$work" | sed 's/.*://')
export KESTRUNE_TEST_SERVICE
KESTRUNE_TEST_SERVICE=$(service_url http "$work")
# Schannel does not match the IP-address entries of a certificate.
export KESTRUNE_TEST_SERVICE_HTTPS="https://localhost:$tls_port"
export KESTRUNE_TEST_SERVICE_CA KESTRUNE_TEST_SERVICE_DATA_DIR KESTRUNE_TEST_UNTRUSTED_CA
KESTRUNE_TEST_SERVICE_CA=$(winepath -w "$work/tls/cert.pem")
KESTRUNE_TEST_SERVICE_DATA_DIR=$(winepath -w "$work/service")
# A certificate of another authority: Schannel under Wine trusts a
# self-signed one when no bundle is given at all.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>/dev/null
KESTRUNE_TEST_UNTRUSTED_CA=$(winepath -w "$work/untrusted.pem")
# A small disk for the full-disk cases, which a Windows program cannot mount
# (as root only; without it those cases skip).
mkdir -p "$work/small-disk"
if mount -t tmpfs -o size=8m kestrune-test "$work/small-disk" 2>/dev/null; then
    export KESTRUNE_TEST_SMALL_DISK
    KESTRUNE_TEST_SMALL_DISK=$(winepath -w "$work/small-disk")
fi

passed=0
skipped=0
failed=0
broken=()
for program in "${programs[@]}"; do
    name=$(basename "$program")
    exe="$win_build/tests/$program.exe"
    if [ ! -f "$exe" ]; then
        echo "MISSING: $exe" >&2
        broken+=("$name (not built)")
        continue
    fi
    report="$work/$name.json"
    start=$(date +%s)
    status=0
    (cd "$work" && timeout 1800 wine "$exe" --gtest_filter="$filter" \
        --gtest_output="json:$(winepath -w "$report")") >"$work/$name.log" 2>&1 || status=$?
    counts=$(python3 - "$report" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    print("0 0 0")
    sys.exit()
cases = [case for suite in report.get("testsuites", []) for case in suite.get("testsuite", [])]
skipped = sum(1 for case in cases if case.get("result") == "SKIPPED")
failed = sum(1 for case in cases if case.get("failures"))
print(len(cases) - skipped - failed, skipped, failed)
PY
    )
    read -r p s f <<<"$counts"
    passed=$((passed + p))
    skipped=$((skipped + s))
    failed=$((failed + f))
    echo "$name: $p passed, $s skipped, $f failed ($(($(date +%s) - start)) s)"
    # A program that ran no case at all broke before its first (unless filtered).
    if [ "$status" -ne 0 ] || [ "$f" -ne 0 ] || { [ "$filter" = "*" ] && [ $((p + s)) -eq 0 ]; }; then
        broken+=("$name (exit $status)")
        tr -d '\r' <"$work/$name.log" | grep -E -A12 '^\[  FAILED  \]|Failure$|^unknown file' |
            head -n 80 >&2 || true
    fi
    # Each skip with its reason, the line gtest prints before it.
    tr -d '\r' <"$work/$name.log" | awk '
        /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "  skipped " $4 ": " reason; next }
        !/^\[/ { reason = $0 }'
done

echo "Windows tests under Wine: $passed passed, $skipped skipped, $failed failed"
if [ "${#broken[@]}" -ne 0 ]; then
    printf 'FAILED: %s\n' "${broken[@]}" >&2
    exit 1
fi
