#!/bin/sh
# Runs a test program against one reference service started here, as the Windows test
# programs run under Wine: every RefService fixture resets this service instead of
# starting its own. The service must also stop cleanly after all those resets.
# usage: against_external_service.sh REFSERVICE PROGRAM [ARG...]
set -eu
service=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-external-XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

: >"$work/out"
"$service" --https --port 0 --plain-port 0 --data-dir "$work/data" >"$work/out" 2>"$work/err" &
pid=$!
tries=0
while [ "$(wc -l <"$work/out")" -lt 2 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "the reference service did not start:" >&2
        cat "$work/out" "$work/err" >&2
        exit 1
    fi
    sleep 0.1
done
tls_port=$(sed -n '1s|^listening on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/out")
plain_port=$(sed -n '2s|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/out")
if [ -z "$tls_port" ] || [ -z "$plain_port" ]; then
    echo "unexpected first lines of the reference service:" >&2
    cat "$work/out" >&2
    exit 1
fi

status=0
KESTRUNE_TEST_SERVICE="http://127.0.0.1:$plain_port" \
    KESTRUNE_TEST_SERVICE_HTTPS="https://localhost:$tls_port" \
    KESTRUNE_TEST_SERVICE_CA="$work/data/tls/cert.pem" \
    "$@" || status=$?

kill "$pid"
service_status=0
wait "$pid" || service_status=$?
pid=
if [ "$service_status" -ne 0 ]; then
    echo "the reference service ended with status $service_status:" >&2
    cat "$work/err" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
