#!/usr/bin/env bash
# A bounded mixed-load soak of the release binary: tavrin against a counting
# fake MCP server, SECONDS (default 600) of mixed load from 64 workers, with
# the gateway's RSS and open descriptors sampled every 5 s into
# build/soak/samples.csv. Prints the figures; exits non-zero when a check
# fails. Needs node 20 or later. TAVRIN_BINARY names a binary to use instead
# of building the release preset; SOAK_WORKERS changes the worker count.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/soak.sh [SECONDS]" >&2; exit 2; }

if [[ -z ${TAVRIN_BINARY:-} ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target tavrin -j "${SOAK_JOBS:-8}" >/dev/null
    TAVRIN_BINARY=build/release/cmd/tavrin/tavrin
fi

out=build/soak
mkdir -p "$out"
rm -f "$out"/fake.log "$out"/tavrin.log "$out"/samples.csv
# shellcheck source=tests/soak/common.sh
. tests/soak/common.sh
fake='' gateway=''
trap stopChildren EXIT
trap 'exit 130' INT TERM

node tests/soak/fake_mcp.mjs >"$out/fake.log" 2>&1 &
fake=$!
mcp_port=$(awaitLine "$out/fake.log" 's/^fake-mcp listening on \([0-9]*\)$/\1/p' "$fake" 200) ||
    { echo "soak: the fake MCP server did not start" >&2; exit 1; }

port=$(freePort)
mcp_url="http://127.0.0.1:$mcp_port/mcp"
TAVRIN_MCP_URL=$mcp_url TAVRIN_LISTEN=127.0.0.1:$port TAVRIN_AGENT_SLUG=agent:soak \
    "$TAVRIN_BINARY" serve 2>"$out/tavrin.log" &
gateway=$!
awaitLine "$out/tavrin.log" '/gateway listening/p' "$gateway" 200 >/dev/null ||
    { echo "soak: the gateway did not start" >&2; exit 1; }

status=0
node tests/soak/load.mjs --gateway "http://127.0.0.1:$port" --mcp "$mcp_url" \
    --stats "http://127.0.0.1:$mcp_port/stats" --pid "$gateway" --log "$out/tavrin.log" \
    --csv "$out/samples.csv" --slug agent:soak --seconds "$seconds" \
    --workers "${SOAK_WORKERS:-64}" || status=$?

# The gateway must still stop cleanly after the soak.
kill -TERM "$gateway" 2>/dev/null || true
exit_status=0
wait "$gateway" || exit_status=$?
gateway=''
if [[ $exit_status -eq 0 ]] && grep -q 'INFO tavrin: shutting down$' "$out/tavrin.log"; then
    echo "PASS gateway stopped on SIGTERM with status 0"
else
    echo "FAIL gateway stopped with status $exit_status"
    status=1
fi
exit "$status"
