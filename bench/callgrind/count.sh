#!/usr/bin/env bash
# Counts the CPU instructions tavrin executes per request with callgrind
# (repeatable on a noisy machine): one event loop, the demo MCP server as
# backend, warm-up first, then N /healthz and N /query requests measured
# separately, and /query again as JSON clients send it (with Content-Type).
# Each line also gives the heap allocations (malloc, memalign) per request.
# Usage: bench/callgrind/count.sh [N] [TAVRIN_BINARY]; the gateway inherits
# the environment, e.g. TAVRIN_ADMIN_LISTEN to count with metrics on, or
# TAVRIN_REST_TOOLS=1 to count POST /tools/NAME as well.
# With TAVRIN_MCP_FACE=1 the same tools/call is also counted through /mcp,
# on one session opened first.
# COUNT_BACKEND=static puts the load benchmark's static nginx MCP server
# (bench/load/backend.conf.in) in place of the demo server, so the count is
# the gateway's own work with a backend that costs nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-200}
bin=${2:-build/release/cmd/tavrin/tavrin}
backend=${COUNT_BACKEND:-demo}
[[ $backend == demo || $backend == static ]] || { echo "count.sh: COUNT_BACKEND is demo or static" >&2; exit 2; }
scripts/install-deps.sh bench
[[ -x $bin ]] || { cmake --preset release >/dev/null && cmake --build --preset release --target tavrin >/dev/null; }
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

port=$(( 20000 + RANDOM % 20000 ))
if [[ $backend == static ]]; then
    sed -e "s|@WORKERS@|1|g" -e "s|@NOFILE@|1024|g" -e "s|@DIR@|$work|g" -e "s|@PORT@|$((port + 1))|g" \
        bench/load/backend.conf.in >"$work/backend.conf"
    # The stateless revision opens with server/discover: the one answer also
    # names the revision the static server speaks (COUNT_DISCOVERABLE=1 gives
    # any revision the same answer bytes, to compare like with like).
    if [[ ${TAVRIN_MCP_PROTOCOL:-} == 2026-07-28 || -n ${COUNT_DISCOVERABLE:-} ]]; then
        sed -i 's|\\"result\\":{|\\"result\\":{\\"supportedVersions\\":[\\"2026-07-28\\"],|' "$work/backend.conf"
    fi
    nginx -p "$work" -c "$work/backend.conf" -e "$work/backend-error.log" &
    mcp=http://127.0.0.1:$((port + 1))/mcp
    for _ in $(seq 100); do curl -fsS -X POST -d '{}' "$mcp" >/dev/null 2>&1 && break; sleep 0.1; done
else
    node examples/homelab-mcp/server.js --port 0 >"$work/mcp.log" 2>&1 &
    for _ in $(seq 100); do grep -q listening "$work/mcp.log" && break; sleep 0.1; done
    mcp=$(sed -n 's/.*listening on //p' "$work/mcp.log")
fi
TAVRIN_MCP_URL=$mcp TAVRIN_LISTEN=127.0.0.1:$port taskset -c 0 \
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.%p" \
    "$bin" serve 2>"$work/tavrin.log" &
for _ in $(seq 300); do curl -s "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$port/healthz" >/dev/null || { echo "count.sh: tavrin did not start: $(tail -3 "$work/tavrin.log")" >&2; exit 1; }

query='{"tool":"get_health_summary","args":{}}'
measure() {  # name, URL, then the curl options of one request
    local name=$1 url=$2; shift 2
    for _ in $(seq 50); do   # warm-up
        curl -fsS "$@" "$url" >/dev/null || { echo "count.sh: a $name warm-up request failed" >&2; exit 1; }
    done
    callgrind_control -z >/dev/null 2>&1; callgrind_control -i on >/dev/null 2>&1
    # The options once, for every URL: curl would join repeated -d values
    # into one body and send a repeated -H as that many header lines.
    local urls=()
    for _ in $(seq "$n"); do urls+=("$url"); done
    curl -s "$@" "${urls[@]}" >/dev/null     # one keep-alive connection
    callgrind_control -i off >/dev/null 2>&1; callgrind_control -d "$name" >/dev/null 2>&1
    sleep 0.5
    local total allocs f
    f=$(ls -t "$work"/cg.* | head -1)
    total=$(awk '/^totals:/{print $2; exit}' "$f")
    # Calls into malloc, summed over its callers (operator new, memalign...).
    allocs=$(callgrind_annotate --tree=caller "$f" 2>/dev/null | awk '
        done { next }
        /^$/ { sum = 0 }
        / < / { if (match($0, /\([0-9,]+x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); sum += c } }
        /\*  .*malloc\.c:malloc \[/ { print sum; done = 1 }')
    echo "$name: $total instructions for $n requests, $(( total / n )) per request, $(( ${allocs:-0} / n )) allocations per request"
}
measure healthz "http://127.0.0.1:$port/healthz"
measure query "http://127.0.0.1:$port/query" -X POST -d "$query"
measure query-json "http://127.0.0.1:$port/query" -X POST -H 'Content-Type: application/json' -d "$query"
# With TAVRIN_REST_TOOLS=1, the same call as POST /tools/NAME, its arguments
# checked against the tool's input schema first.
if [[ ${TAVRIN_REST_TOOLS:-} == 1 ]]; then
    measure tools-json "http://127.0.0.1:$port/tools/get_health_summary" -X POST \
        -H 'Content-Type: application/json' -d '{}'
fi
# With TAVRIN_MCP_FACE=1, the same call through /mcp.
if [[ ${TAVRIN_MCP_FACE:-0} == 1 ]]; then
    face="http://127.0.0.1:$port/mcp"
    opened=$(curl -fsS -D - -o /dev/null -X POST -H 'Content-Type: application/json' "$face" \
        -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"count","version":"1"}}}')
    session=$(tr -d '\r' <<<"$opened" | sed -n 's/^Mcp-Session-Id: //p')
    measure mcp-face "$face" -X POST -H 'Content-Type: application/json' -H "Mcp-Session-Id: $session" \
        -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_health_summary","arguments":{}}}'
fi
