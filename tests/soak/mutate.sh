#!/usr/bin/env bash
# A network mutation run of the ASan build: tavrin against mutate.mjs's fake
# MCP server, whose answers are randomly framed, often mutated and written
# in random pieces, for EXCHANGES queries (default 20000) from 32 workers.
# Passes when every query is answered, none with another query's token, no
# call reaches the server twice, no sanitizer report is written and SIGTERM
# then stops the gateway with status 0. Not part of .ci/run; run it after a change to the client.
#   tests/soak/mutate.sh [EXCHANGES]
# TAVRIN_BINARY names a binary instead of building the asan preset;
# MUTATE_SEED picks the fake's random run (1).
set -euo pipefail
cd "$(dirname "$0")/../.."
exchanges=${1:-20000}
if [[ -z ${TAVRIN_BINARY:-} ]]; then
    cmake --preset asan >/dev/null
    cmake --build --preset asan --target tavrin -j "${MUTATE_JOBS:-6}" >/dev/null
    TAVRIN_BINARY=build/asan/cmd/tavrin/tavrin
fi
out=build/mutate
mkdir -p "$out"
rm -f "$out"/fake.log "$out"/tavrin.log
# shellcheck source=tests/soak/common.sh
. tests/soak/common.sh
fake='' gateway=''
trap stopChildren EXIT

node tests/soak/mutate.mjs serve >"$out/fake.log" 2>&1 &
fake=$!
mcp_port=$(awaitLine "$out/fake.log" 's/^mutate-mcp listening on \([0-9]*\)$/\1/p' "$fake" 200) ||
    { echo "mutate: the fake MCP server did not start" >&2; exit 1; }
port=$(freePort)
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    TAVRIN_MCP_URL=http://127.0.0.1:$mcp_port/mcp TAVRIN_LISTEN=127.0.0.1:$port \
    "$TAVRIN_BINARY" serve 2>"$out/tavrin.log" &
gateway=$!
awaitLine "$out/tavrin.log" '/gateway listening/p' "$gateway" 400 >/dev/null ||
    { echo "mutate: the gateway did not start" >&2; exit 1; }

status=0
started=$SECONDS
node tests/soak/mutate.mjs drive "$port" "$exchanges" 32 || status=1
echo "mutate: $exchanges exchanges in $((SECONDS - started)) s"
kill -TERM "$gateway"
rc=0
wait "$gateway" || rc=$?
gateway=''
if ((rc != 0)); then
    echo "FAIL: the gateway exited with status $rc"
    status=1
fi
if grep -q DUPLICATE "$out/fake.log"; then
    echo "FAIL: $(grep -c DUPLICATE "$out/fake.log") calls reached the server twice"
    status=1
fi
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$out/tavrin.log"; then
    echo "FAIL: a sanitizer report in $out/tavrin.log"
    status=1
fi
((status == 0)) && echo PASS
exit $status
