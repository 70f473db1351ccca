#!/usr/bin/env bash
# Short load run of tavrin over a stdio MCP server against tavrin over HTTP,
# both in front of the demo server (examples/homelab-mcp), loopback only:
#
#   scripts/bench-stdio.sh
#
# For each transport, in alternating rounds: wrk posts direct tool calls
# (bench/load/query.lua) to tavrin; the table gives calls per second and the
# CPU time per call of tavrin and of the demo server, from /proc.
# Everything it starts is stopped on exit, also on failure.
#
# Settings (environment): BENCH_DURATION seconds per run (5), BENCH_ROUNDS
# rounds per transport (3), BENCH_CONNECTIONS wrk connections (64),
# BENCH_THREADS wrk threads (2), BENCH_PORT first of three loopback ports
# (18190).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

duration=${BENCH_DURATION:-5}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
port=${BENCH_PORT:-18190}
demoPort=$port httpPort=$((port + 1)) stdioPort=$((port + 2))

log() { echo "bench-stdio: $*" >&2; }

command -v wrk >/dev/null || TAVRIN_EXTRA_PACKAGES=wrk scripts/install-deps.sh
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavrin -j 6 >/dev/null
tavrin=$root/build/release/cmd/tavrin/tavrin
demo=$root/examples/homelab-mcp/server.js

work=$(mktemp -d -t tavrin-bench-stdio.XXXXXX)
started=()
finish() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT

waitListening() {
    local i
    for i in $(seq 1 200); do
        curl -s -o /dev/null "http://127.0.0.1:$1/healthz" && return 0
        sleep 0.05
    done
    log "nothing listens on port $1"
    exit 1
}

# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

node "$demo" --host 127.0.0.1 --port "$demoPort" >"$work/demo.log" 2>&1 &
demoPID=$!
started+=("$demoPID")
for _ in $(seq 1 200); do
    grep -q "listening on" "$work/demo.log" && break
    sleep 0.05
done
TAVRIN_MCP_URL="http://127.0.0.1:$demoPort/mcp" TAVRIN_LISTEN="127.0.0.1:$httpPort" \
    "$tavrin" serve 2>"$work/http.log" &
httpPID=$!
started+=("$httpPID")
TAVRIN_MCP_COMMAND="node $demo --stdio" TAVRIN_LISTEN="127.0.0.1:$stdioPort" \
    "$tavrin" serve 2>"$work/stdio.log" &
stdioPID=$!
started+=("$stdioPID")
waitListening "$httpPort"
waitListening "$stdioPort"
childPID=$(sed -n 's/.*mcp connected command=.* pid=\([0-9]*\)$/\1/p' "$work/stdio.log")
[[ -n $childPID ]] || { log "no pid in the connected line"; cat "$work/stdio.log" >&2; exit 1; }

hz=$(getconf CLK_TCK)
body='{"tool":"get_health_summary","args":{}}'
for p in "$httpPort" "$stdioPort"; do
    curl -s -X POST "http://127.0.0.1:$p/query" -d "$body" | grep -q '"result":{' ||
        { log "port $p gives no result"; exit 1; }
done

# One run: "calls/s tavrin-µs-per-call server-µs-per-call".
run() {
    local gw=$1 gwPort=$2 server=$3 out g0 s0 g1 s1 calls
    g0=$(ticks "$gw") s0=$(ticks "$server")
    out=$(wrk -t "$threads" -c "$connections" -d "${duration}s" -s bench/load/query.lua \
        "http://127.0.0.1:$gwPort/query")
    g1=$(ticks "$gw") s1=$(ticks "$server")
    grep -q "Non-2xx" <<<"$out" && { log "wrk saw failures: $out"; exit 1; }
    calls=$(awk '/requests in/ { print $1 }' <<<"$out")
    awk -v c="$calls" -v d="$duration" -v g=$((g1 - g0)) -v s=$((s1 - s0)) -v hz="$hz" \
        'BEGIN { printf "%.0f %.1f %.1f\n", c / d, g / hz * 1e6 / c, s / hz * 1e6 / c }'
}

printf '%-9s %5s %10s %16s %16s\n' transport round calls/s "tavrin µs/call" "server µs/call"
for round in $(seq 1 "$rounds"); do
    read -r rate g s < <(run "$httpPID" "$httpPort" "$demoPID")
    printf '%-9s %5s %10s %16s %16s\n' http "$round" "$rate" "$g" "$s"
    read -r rate g s < <(run "$stdioPID" "$stdioPort" "$childPID")
    printf '%-9s %5s %10s %16s %16s\n' stdio "$round" "$rate" "$g" "$s"
done
# Answers must have been answers, not failure envelopes.
if grep -q "query failed" "$work/http.log" "$work/stdio.log"; then
    log "some queries failed"
    exit 1
fi
