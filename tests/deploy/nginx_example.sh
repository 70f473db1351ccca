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

node "$root/examples/homelab-mcp/server.js" --port 0 >"$work/mcp.log" 2>&1 &
for _ in $(seq 100); do grep -q "listening on" "$work/mcp.log" && break; sleep 0.05; done
mcp=$(sed -n 's/.*listening on //p' "$work/mcp.log")
[[ -n $mcp ]] || { cat "$work/mcp.log" >&2; exit 1; }

# A free port below the kernel's ephemeral range, where other tests' port-0
# servers never land, so none can take it before tavrin binds it.
port=$(node -e '
const net = require("net");
const tryPort = () => {
  const port = 20000 + Math.floor(Math.random() * 12768);
  const s = net.createServer().once("error", tryPort).listen(port, "127.0.0.1", () => s.close(() => console.log(port)));
};
tryPort();')
openssl rand -base64 24 >"$work/api-token"
export TAVRIN_API_TOKEN_FILE=$work/api-token
TAVRIN_MCP_URL=$mcp TAVRIN_LISTEN=127.0.0.1:$port "$bin" serve 2>"$work/tavrin.log" &
for _ in $(seq 200); do curl -s "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.05; done

"$root/deploy/test-nginx.sh" "$port"
