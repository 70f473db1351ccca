#!/usr/bin/env bash
# Runs the shipped nginx authentication example in front of a real tavrin
# (against the demo MCP server) that asks callers for a token, and checks it
# with deploy/test-nginx.sh.
# usage: tests/deploy/nginx_example.sh TAVRIN_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/tests/deploy/demo.sh"

startDemo
openssl rand -base64 24 >"$work/api-token"
export TAVRIN_API_TOKEN_FILE=$work/api-token
TAVRIN_MCP_URL=$mcp TAVRIN_LISTEN=127.0.0.1:0 "$bin" serve 2>"$work/tavrin.log" &
port=$(listeningPort $!) || { cat "$work/tavrin.log" >&2; exit 1; }
waitForHealth "$port"

"$root/deploy/test-nginx.sh" "$port"
