#!/usr/bin/env bash
# The slow-crowd attack on the pending budget (crowd.mjs) against the release
# binary and the demo MCP server, with an API token; prints the crowd's
# answers and the caller's, with the time of its first 503.
#   tests/soak/crowd.sh [SECONDS]
# TAVRIN_BINARY names a binary instead of building the release preset; the
# environment of crowd.mjs chooses the crowd (CROWD, CROWD_PATH, CROWD_TOKEN,
# VICTIM_ADDR).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
if [[ -z ${TAVRIN_BINARY:-} ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target tavrin >/dev/null
    TAVRIN_BINARY=build/release/cmd/tavrin/tavrin
fi
out=build/crowd
mkdir -p "$out"
# shellcheck source=tests/soak/common.sh
. tests/soak/common.sh
fake='' gateway=''
trap stopChildren EXIT

node tests/soak/fake_mcp.mjs >"$out/fake.log" 2>&1 &
fake=$!
mcp_port=$(awaitLine "$out/fake.log" 's/^fake-mcp listening on \([0-9]*\)$/\1/p' "$fake" 200) ||
    { echo "crowd: the fake MCP server did not start" >&2; exit 1; }
token=crowd-token-0123456789
echo "$token" >"$out/token"
port=$(freePort)
TAVRIN_MCP_URL=http://127.0.0.1:$mcp_port/mcp TAVRIN_LISTEN=127.0.0.1:$port \
    TAVRIN_API_TOKEN_FILE=$out/token "$TAVRIN_BINARY" serve 2>"$out/tavrin.log" &
gateway=$!
awaitLine "$out/tavrin.log" '/gateway listening/p' "$gateway" 400 >/dev/null ||
    { echo "crowd: the gateway did not start" >&2; exit 1; }
node tests/soak/crowd.mjs "$port" "$token" "$seconds"
