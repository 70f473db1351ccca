#!/usr/bin/env bash
# Sets up what is missing, builds the release binary, starts the demo MCP
# server in the background and `tavrin serve` in the foreground against it,
# both on loopback. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavrin -j "$(nproc)" >/dev/null

mcp_port=${DEMO_MCP_PORT:-8090}
listen=${TAVRIN_LISTEN:-127.0.0.1:8092}
log=$(mktemp -t homelab-mcp.XXXXXX.log)
node examples/homelab-mcp/server.js --host 127.0.0.1 --port "$mcp_port" >"$log" 2>&1 &
demo=$!
cleanup() { kill "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT
for _ in $(seq 1 200); do
    grep -q "listening on" "$log" && break
    kill -0 "$demo" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.05
done

port=${listen##*:}
cat <<MSG
Demo MCP server: http://127.0.0.1:$mcp_port/mcp   tavrin: http://127.0.0.1:$port
Try, in another terminal:
  curl -s -X POST http://127.0.0.1:$port/query -d '{"query":"What does Caddy depend on?"}'
  curl -s -X POST http://127.0.0.1:$port/query -d '{"query":"Is anything unhealthy?"}'
  curl -s -X POST http://127.0.0.1:$port/query -d '{"query":"Please restart immich"}'
Ctrl-C stops both.

The demo server also speaks MCP over stdin and stdout; tavrin can start it
itself instead of posting to a URL:
  TAVRIN_MCP_COMMAND='node examples/homelab-mcp/server.js --stdio' TAVRIN_LISTEN=$listen \
      build/release/cmd/tavrin/tavrin serve
MSG

# The terminal's Ctrl-C reaches tavrin directly (same process group); it
# shuts down gracefully and the trap then stops the demo server.
trap 'true' INT
TAVRIN_MCP_URL="http://127.0.0.1:$mcp_port/mcp" TAVRIN_LISTEN="$listen" \
    build/release/cmd/tavrin/tavrin serve &
gateway=$!
trap 'kill -TERM $gateway 2>/dev/null || true' TERM
status=0
wait "$gateway" || status=$?
# wait returns early when a trapped signal arrives; wait for the real exit.
while kill -0 "$gateway" 2>/dev/null; do wait "$gateway" || status=$?; done
exit "$status"
