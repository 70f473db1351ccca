#!/usr/bin/env bash
# Load benchmark of tavrin against nginx on this machine, loopback only:
#
#   scripts/bench.sh
#
# Installs what is missing, builds the release binary, then measures both
# servers side by side (see bench/load/README.md): /healthz and /query
# throughput and p99 latency in alternating rounds, memory per idle
# keep-alive connection, start-up time, and 9,000 concurrent slow queries
# through each server.
# Writes bench/results/load-<cores>core.md and .png and prints the table.
# Everything it starts is stopped on exit, also on failure.
#
# Settings (environment): BENCH_DURATION seconds per wrk run (5),
# BENCH_ROUNDS rounds per server (3), BENCH_WORKERS worker counts ("2 N"),
# BENCH_BURST_WORKERS worker counts for the slow queries (those of
# BENCH_WORKERS), BENCH_BURST_ROUNDS bursts per server and worker count for
# the slow queries (3), BENCH_BUILD_DIR a build directory of one's own instead of
# the release preset's, BENCH_PORT first of seven loopback ports (18090).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
load=$root/bench/load
results=$root/bench/results

duration=${BENCH_DURATION:-5}
rounds=${BENCH_ROUNDS:-3}
idleCount=10000
burstCount=9000
burstDeadlineMS=3000
burstRounds=${BENCH_BURST_ROUNDS:-3}
startupRuns=10
port=${BENCH_PORT:-18090}
backendPort=$port peerPort=$((port + 1)) tavrinPort=$((port + 2))
slowPort=$((port + 3)) slowTavrinPort=$((port + 4)) startupPort=$((port + 5))
slowPeerPort=$((port + 6))
backendURL=http://127.0.0.1:$backendPort/mcp

log() { echo "bench: $*" >&2; }
fail() {
    log "FAILED: $*"
    exit 1
}

# --- Tools -----------------------------------------------------------------
scripts/install-deps.sh bench

jobs=$(nproc)
((jobs > 8)) && jobs=8
if [[ -n ${BENCH_BUILD_DIR:-} ]]; then
    build=$BENCH_BUILD_DIR
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
else
    build=build/release
    cmake --preset release >/dev/null
fi
cmake --build "$build" --target tavrin -j "$jobs" >/dev/null
tavrin=$root/$build/cmd/tavrin/tavrin
[[ $build == /* ]] && tavrin=$build/cmd/tavrin/tavrin

work=$(mktemp -d -t tavrin-bench.XXXXXX)
mkdir -p "$work/bin"
for tool in idle_conns burst startup_time; do
    cc -O2 -Wall -Wextra -Werror -o "$work/bin/$tool" "$load/$tool.c" "$load/wire.c"
done

# --- Processes and clean-up -------------------------------------------------
started=()
tavrinStarts=0
stopAll() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    started=()
}
finish() {
    local status=$?
    stopAll
    if ((status == 0)); then rm -rf "$work"; else log "logs kept in $work"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# stopOne PID: stops one process this script started.
stopOne() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local keep=() pid
    for pid in "${started[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
    started=("${keep[@]}")
}

# waitFor SECONDS PID COMMAND...: until COMMAND succeeds, while PID lives.
waitFor() {
    local until=$((SECONDS + $1)) pid=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || return 1
        ((SECONDS < until)) || return 1
        sleep 0.05
    done
}

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)

# --- Cores -----------------------------------------------------------------
# Allowed CPUs in order; servers take the first W, the fake MCP servers the
# next block, wrk the rest. Below 8 CPUs everything shares all of them.
cpus=()
for part in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do
    if [[ $part == *-* ]]; then
        for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
    else
        cpus+=("$part")
    fi
done
ncpu=${#cpus[@]}
cpuList() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
if ((ncpu >= 8)); then
    wmax=$(((ncpu - 1) / 3))
    ((wmax > 8)) && wmax=8
    backendCores=$(cpuList "$wmax" "$wmax")
    backendWorkers=$wmax
    loadCores=$(cpuList $((2 * wmax)) $((ncpu - 2 * wmax)))
    loadThreads=$((ncpu - 2 * wmax))
    shared=no
else
    wmax=$((ncpu < 2 ? ncpu : 2))
    backendCores=$(cpuList 0 "$ncpu")
    backendWorkers=$wmax
    loadCores=$backendCores
    loadThreads=$ncpu
    shared=yes
fi
workersList=${BENCH_WORKERS:-$( (echo "$((wmax < 2 ? wmax : 2))"; echo "$wmax") | sort -nu | xargs)}
burstWorkersList=${BENCH_BURST_WORKERS:-$workersList}
serverCores() { cpuList 0 "$1"; }
log "cpus=$ncpu workers=($workersList) burst workers=($burstWorkersList) servers=cpus[0..W) backend=$backendCores wrk=$loadCores shared=$shared nofile=$nofile"

# --- Servers ---------------------------------------------------------------
# render TEMPLATE OUT WORKERS PORT [BACKEND_PORT]
render() {
    sed -e "s|@WORKERS@|$3|g" -e "s|@NOFILE@|$nofile|g" -e "s|@DIR@|$work|g" \
        -e "s|@PORT@|$4|g" -e "s|@BACKEND_PORT@|${5:-$backendPort}|g" "$1" >"$2"
}

# processes PID...: each PID and its children (nginx: master and workers).
processes() {
    local pid
    for pid in "$@"; do echo "$pid"; done
    for pid in "$@"; do pgrep -P "$pid" || true; done
}

# hasChildren PID COUNT: whether PID has COUNT child processes.
hasChildren() { (($(pgrep -c -P "$1") == $2)); }

rssKB() {
    local total=0 pid kb
    for pid in $(processes "$@"); do
        kb=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

answersQuery() { curl -fsS -m 2 -X POST -d '{"tool":"get_health_summary","args":{}}' "$1" | grep -q '"result"'; }
answersHealth() { [[ $(curl -fsS -m 2 "$1") == ok ]]; }

startBackend() {
    render "$load/backend.conf.in" "$work/backend.conf" "$backendWorkers" "$backendPort"
    taskset -c "$backendCores" nginx -p "$work" -c "$work/backend.conf" -e "$work/backend-error.log" &
    backendPID=$!
    started+=("$backendPID")
    waitFor 10 "$backendPID" curl -fsS -m 1 -X POST -d '{}' "$backendURL" || fail "fake MCP server did not start"
}

# startPeer WORKERS [PORT BACKEND_PORT]: sets peerPID once all workers run.
startPeer() {
    local port=${2:-$peerPort} conf=$work/peer-${2:-$peerPort}.conf
    render "$load/peer.conf.in" "$conf" "$1" "$port" "${3:-$backendPort}"
    taskset -c "$(serverCores "$1")" nginx -p "$work" -c "$conf" -e "$work/peer-error.log" &
    peerPID=$!
    started+=("$peerPID")
    waitFor 10 "$peerPID" answersHealth "http://127.0.0.1:$port/healthz" || fail "nginx peer did not start"
    waitFor 10 "$peerPID" hasChildren "$peerPID" "$1" || fail "nginx peer did not start $1 workers"
}

# startTavrin WORKERS MCP_URL PORT: sets tavrinPID; each start logs to a file of its own.
startTavrin() {
    tavrinStarts=$((tavrinStarts + 1))
    local logFile=$work/tavrin-$tavrinStarts.log
    TAVRIN_MCP_URL=$2 TAVRIN_LISTEN=127.0.0.1:$3 taskset -c "$(serverCores "$1")" "$tavrin" serve \
        2>>"$logFile" &
    tavrinPID=$!
    started+=("$tavrinPID")
    waitFor 10 "$tavrinPID" grep -q "tavrin: gateway listening" "$logFile" ||
        fail "tavrin did not start: $(cat "$logFile")"
}

# mustLive NAME PID LOG: fails the run, with the log's end, if PID has exited.
mustLive() {
    kill -0 "$2" 2>/dev/null && return 0
    local status=0
    wait "$2" 2>/dev/null || status=$?
    fail "$1 (pid $2) exited with status $status; its log ends: $(tail -5 "$3" 2>/dev/null)"
}

# --- Throughput and latency ------------------------------------------------
# cpuTicks PID...: CPU time (user and system, in clock ticks) used so far by
# each PID and its children (nginx: master and workers; tavrin: all threads).
cpuTicks() {
    local total=0 pid
    for pid in $(processes "$@"); do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# runWrk URL CONNS [LUA]: prints "rps p99ms errors requests".
runWrk() {
    local threads=$((loadThreads < $2 ? loadThreads : $2)) script=()
    [[ -n ${3:-} ]] && script=(-s "$3")
    taskset -c "$loadCores" wrk -t"$threads" -c"$2" -d"${duration}s" --latency "${script[@]}" "$1" |
        awk '
            function ms(v) {
                if (v ~ /us$/) return v / 1000
                if (v ~ /ms$/) return v + 0
                if (v ~ /m$/) return v * 60000
                return v * 1000
            }
            $1 == "99%" { p99 = ms($2) }
            /^Requests\/sec:/ { rps = $2 }
            $2 == "requests" && $3 == "in" { requests = $1 }
            /Non-2xx or 3xx responses:/ { errors += $NF }
            /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
            END { if (rps != "") printf "%.0f %.3f %d %d\n", rps, p99, errors, requests }'
}

loadStart=$(cut -d' ' -f1 /proc/loadavg)
cells=("healthz 64" "healthz 256" "query 16" "query 64" "query 256")
raw=$work/raw.tsv
: >"$raw"
for W in $workersList; do
    startBackend
    startPeer "$W"
    startTavrin "$W" "$backendURL" "$tavrinPort"
    tavrinLog=$work/tavrin-$tavrinStarts.log
    answersQuery "http://127.0.0.1:$tavrinPort/query" || fail "tavrin /query has no result"
    answersQuery "http://127.0.0.1:$peerPort/query" || fail "nginx /query has no result"
    declare -A url=([tavrin]=http://127.0.0.1:$tavrinPort [nginx]=http://127.0.0.1:$peerPort)
    declare -A pidOf=([tavrin]=$tavrinPID [nginx]=$peerPID)
    log "W=$W warm-up"
    for server in tavrin nginx; do
        runWrk "${url[$server]}/healthz" 64 >/dev/null
        runWrk "${url[$server]}/query" 64 "$load/query.lua" >/dev/null
    done
    for ((round = 1; round <= rounds; round++)); do
        for server in tavrin nginx; do
            for cell in "${cells[@]}"; do
                read -r endpoint conns <<<"$cell"
                lua=""
                [[ $endpoint == query ]] && lua=$load/query.lua
                ticks=$(cpuTicks "${pidOf[$server]}")
                read -r rps p99 errors requests < <(runWrk "${url[$server]}/$endpoint" "$conns" "$lua")
                ticks=$(($(cpuTicks "${pidOf[$server]}") - ticks))
                cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
                    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }')
                mustLive tavrin "$tavrinPID" "$tavrinLog"
                mustLive "nginx peer" "$peerPID" "$work/peer-error.log"
                mustLive "fake MCP server" "$backendPID" "$work/backend-error.log"
                [[ -n $rps ]] || fail "wrk against $server /$endpoint gave no figures"
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$W" "$server" "$endpoint" "$conns" \
                    "$round" "$rps" "$p99" "$errors" "$cpu" >>"$raw"
                log "W=$W round=$round $server $endpoint c=$conns rps=$rps p99=${p99}ms errors=$errors cpu=${cpu}us/req"
            done
        done
    done
    stopAll
done

# --- Memory per idle keep-alive connection ---------------------------------
# idleMemory NAME PID URL PORT: sets idleBefore, idleAfter (KB), idleHeld, idleOpen.
idleMemory() {
    curl -fsS -m 2 "$3/healthz" >/dev/null
    sleep 0.5
    local out=$work/idle-$1.out holder
    idleBefore=$(rssKB "$2")
    taskset -c "$loadCores" "$work/bin/idle_conns" "$4" "$idleCount" >"$out" &
    holder=$!
    started+=("$holder")
    waitFor 90 "$holder" grep -q ready "$out" || fail "idle_conns against $1 did not finish"
    sleep 1
    idleAfter=$(rssKB "$2")
    stopOne "$holder"
    idleHeld=$(sed -n 's/.*held=\([0-9]*\).*/\1/p' "$out")
    idleOpen=$(sed -n 's/^open=//p' "$out")
}
startBackend
startPeer "$wmax"
startTavrin "$wmax" "$backendURL" "$tavrinPort"
idleMemory tavrin "$tavrinPID" "http://127.0.0.1:$tavrinPort" "$tavrinPort"
mustLive tavrin "$tavrinPID" "$work/tavrin-$tavrinStarts.log"
tIdleBefore=$idleBefore tIdleAfter=$idleAfter tIdleHeld=$idleHeld tIdleOpen=$idleOpen
idleMemory nginx "$peerPID" "http://127.0.0.1:$peerPort" "$peerPort"
mustLive "nginx peer" "$peerPID" "$work/peer-error.log"
nIdleBefore=$idleBefore nIdleAfter=$idleAfter nIdleHeld=$idleHeld nIdleOpen=$idleOpen
log "idle tavrin: $tIdleBefore -> $tIdleAfter KB, held=$tIdleHeld open=$tIdleOpen"
log "idle nginx: $nIdleBefore -> $nIdleAfter KB, held=$nIdleHeld open=$nIdleOpen"
stopOne "$tavrinPID"
stopOne "$peerPID"

# --- Start-up to the first answered /healthz -------------------------------
render "$load/peer.conf.in" "$work/startup-peer.conf" "$wmax" "$startupPort"
tStartup=$(TAVRIN_MCP_URL=$backendURL TAVRIN_LISTEN=127.0.0.1:$startupPort \
    "$work/bin/startup_time" "$startupPort" "$startupRuns" \
    taskset -c "$(serverCores "$wmax")" "$tavrin" serve 2>>"$work/tavrin-startup.log")
nStartup=$("$work/bin/startup_time" "$startupPort" "$startupRuns" \
    taskset -c "$(serverCores "$wmax")" nginx -p "$work" -c "$work/startup-peer.conf" \
    -e "$work/peer-error.log" 2>>"$work/nginx-startup.log")
log "start-up tavrin: $tStartup"
log "start-up nginx: $nStartup"
stopAll

# --- 9,000 concurrent slow queries through each server ----------------------
# field LINE KEY: the value of KEY in a line of key=value results.
field() { sed -n "s/.*\<$2=\([^ ]*\).*/\1/p" <<<"$1"; }
slowWorkers=$((backendWorkers < 4 ? backendWorkers : 4))
taskset -c "$backendCores" node "$load/slow_backend.js" "$slowPort" 1000 "$slowWorkers" \
    2>"$work/slow-backend.log" &
slowPID=$!
started+=("$slowPID")
waitFor 10 "$slowPID" grep -q listening "$work/slow-backend.log" || fail "slow backend did not start"
slowURL=http://127.0.0.1:$slowPort/mcp

# runBurst PORT PID...: the burst against PORT, sampling the processes PID...
runBurst() {
    local port=$1
    shift
    sleep 0.5
    taskset -c "$loadCores" "$work/bin/burst" "$port" "$burstCount" "$burstDeadlineMS" "$@"
}
# A node process just started accepts slowly until its code is compiled: the
# first burst against it overflows its listen queue (SYNs dropped, resent
# after 1 s and 3 s) whichever server sends it. One burst straight to it
# first, not counted, so that no server meets it cold.
runBurst "$slowPort" "$slowPID" >/dev/null
# burstVia SERVER W ROUND: one burst through SERVER with W workers.
burstVia() {
    local pids
    if [[ $1 == tavrin ]]; then
        startTavrin "$2" "$slowURL" "$slowTavrinPort"
        burstRound[tavrin,$2,$3]=$(runBurst "$slowTavrinPort" "$tavrinPID")
        mustLive tavrin "$tavrinPID" "$work/tavrin-$tavrinStarts.log"
        stopOne "$tavrinPID"
    else
        startPeer "$2" "$slowPeerPort" "$slowPort"
        mapfile -t pids < <(processes "$peerPID")
        burstRound[nginx,$2,$3]=$(runBurst "$slowPeerPort" "${pids[@]}")
        mustLive "nginx peer" "$peerPID" "$work/peer-error.log"
        stopOne "$peerPID"
    fi
    log "W=$2 round=$3 burst via $1: ${burstRound[$1,$2,$3]}"
}
# Whether the MCP server's listen queue overflows during a burst depends on
# small differences in timing, so each server has burstRounds bursts, in
# alternating order; the table quotes each server's median round (by its
# last answer) and lists every round's last answer and late count.
declare -A burst=() burstRound=() burstLasts=() burstLates=()
for W in $burstWorkersList; do
    for ((round = 1; round <= burstRounds; round++)); do
        if ((round % 2 == 1)); then order=(tavrin nginx); else order=(nginx tavrin); fi
        for server in "${order[@]}"; do burstVia "$server" "$W" "$round"; done
    done
    for server in tavrin nginx; do
        median=$(for ((round = 1; round <= burstRounds; round++)); do
            echo "$(field "${burstRound[$server,$W,$round]}" last_ms) $round"
        done | sort -n | awk -v n="$burstRounds" 'NR == int((n + 1) / 2) { print $2 }')
        burst[$server,$W]=${burstRound[$server,$W,$median]}
        lasts=() lates=()
        for ((round = 1; round <= burstRounds; round++)); do
            line=${burstRound[$server,$W,$round]}
            lasts+=("$(field "$line" last_ms)")
            lates+=("$(($(field "$line" sent) - $(field "$line" ok_in_time)))")
        done
        burstLasts[$server,$W]=$(IFS=,; echo "${lasts[*]}" | sed 's/,/, /g')
        burstLates[$server,$W]=$(IFS=,; echo "${lates[*]}" | sed 's/,/, /g')
    done
done
# The same burst straight to the slow backend: the floor the backend sets.
mapfile -t pids < <(processes "$slowPID")
burstFloor=$(runBurst "$slowPort" "${pids[@]}")
log "burst straight to the backend: $burstFloor"
stopAll

# --- Report ------------------------------------------------------------------
tag=${ncpu}core
md=$results/load-$tag.md
png=$results/load-$tag.png
mkdir -p "$results"

summary=$work/summary.tsv
awk -F'\t' -f "$load/summarise.awk" "$raw" | sort -t$'\t' -k1,1n -k2,2 -k3,3n >"$summary"

for W in $workersList; do
    for endpoint in healthz query; do
        awk -F'\t' -v w="$W" -v e="$endpoint" '$1 == w && $2 == e { print $3, $4, $5, $6, $7 }' \
            "$summary" >"$work/plot-$endpoint-w$W.dat"
    done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# kbEach AFTER_KB BEFORE_KB COUNT: the growth per item.
kbEach() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "n/a" }'; }
tPerConn=$(kbEach "$tIdleAfter" "$tIdleBefore" "$tIdleHeld")
nPerConn=$(kbEach "$nIdleAfter" "$nIdleBefore" "$nIdleHeld")
verdict() {
    if [[ $1 == *n/a* ]]; then
        echo n/a
    elif awk "BEGIN { exit !($1) }"; then
        echo yes
    else
        echo "**no**"
    fi
}

# Figures from one line of burst's results.
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
failedOf() { echo $(($(field "$1" sent) - $(field "$1" ok))); }
beforeMBOf() { mb "$(field "$1" rss_before_kb)"; }
growthMBOf() { mb $(($(field "$1" rss_peak_kb) - $(field "$1" rss_before_kb))); }
kbPerQueryOf() { kbEach "$(field "$1" rss_peak_kb)" "$(field "$1" rss_before_kb)" "$(field "$1" in_flight_max)"; }
# pair W FIGURE [KEY]: FIGURE of tavrin's and of nginx's burst at W, as "t / n".
pair() { echo "$($2 "${burst[tavrin,$1]}" ${3:+"$3"}) / $($2 "${burst[nginx,$1]}" ${3:+"$3"})"; }
# burstRatio W: tavrin's memory per query in flight over nginx's.
burstRatio() { ratio "$(kbPerQueryOf "${burst[tavrin,$1]}")" "$(kbPerQueryOf "${burst[nginx,$1]}")"; }

for W in $burstWorkersList; do
    echo "$W $(kbPerQueryOf "${burst[tavrin,$W]}") $(kbPerQueryOf "${burst[nginx,$W]}")" \
        "$(field "${burst[tavrin,$W]}" last_ms) $(field "${burst[nginx,$W]}" last_ms)"
done >"$work/burst.dat"
gnuplot -e "dir='$work'; out='$png'; workers='$workersList'; cores='$ncpu'" \
    -e "burst='$burstCount'; deadline=$burstDeadlineMS" "$load/plot.gp"


tErrorLines=$(cat "$work"/tavrin-*.log | grep -c ' ERROR ' || true)
tOtherLines=$(cat "$work"/tavrin-*.log |
    grep -v -c -E 'INFO tavrin: (mcp connected|gateway listening|shutting down)| ERROR ' || true)
nErrorLines=$(cat "$work"/peer-error.log "$work"/backend-error.log "$work"/nginx-startup.log 2>/dev/null | grep -c -v ' \[notice\] ' || true)

{
    echo "# Load benchmark: tavrin against nginx, $ncpu-core machine"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')," \
        "Linux $(uname -r), nginx $(nginx -v 2>&1 | sed 's|.*/||'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)." \
        "Load average (1 min) at the start and the end: $loadStart and $(cut -d' ' -f1 /proc/loadavg)" \
        "on $ncpu CPUs; other work on the machine shows up in every figure."
    echo "Worker counts W: $workersList (tavrin: one event loop per CPU of its taskset; nginx:" \
        "worker_processes W on the same CPUs). Servers on the first W CPUs, fake MCP server" \
        "(nginx, $backendWorkers workers) on CPUs $backendCores, wrk ($loadThreads threads at most)" \
        "on CPUs $loadCores$([[ $shared == yes ]] && echo ', all shared')."
    echo "Each figure is the median of $rounds alternating rounds of ${duration} s" \
        "(tavrin, nginx, tavrin, ...); /query posts a direct get_health_summary tool call," \
        "which nginx proxies to the fake MCP server and tavrin calls, normalises and wraps."
    echo "Open files limit: $nofile$( ((nofile < 2 * burstCount + 100)) && echo " (below the ~$((2 * burstCount + 40)) descriptors tavrin needs for $burstCount concurrent queries, one inbound and one outbound each, which nginx spreads over its workers; the hard limit could not be raised)")."
    echo
    echo "## Throughput and p99 latency"
    echo
    echo "| W | endpoint | conns | tavrin req/s | nginx req/s | tavrin/nginx | tavrin p99 ms | nginx p99 ms | tavrin/nginx | CPU µs per request, tavrin / nginx | tavrin/nginx | errors tavrin / nginx |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    while IFS=$'\t' read -r W endpoint conns tr nr tp np te ne tc nc; do
        echo "| $W | /$endpoint | $conns | $tr | $nr | $(ratio "$tr" "$nr") | $tp | $np | $(ratio "$tp" "$np") |" \
            "$tc / $nc | $(ratio "$tc" "$nc") | $te / $ne |"
    done <"$summary"
    echo
    echo "Errors are non-2xx answers plus socket errors, summed over the rounds. CPU time is the" \
        "server's user and system time during the run (nginx: master and workers) over the requests" \
        "answered; it is what decides throughput once the server's CPUs are busy, and it varies far" \
        "less than requests/s with other work on the machine."
    echo
    echo "## Memory per idle keep-alive connection (W=$wmax)"
    echo
    echo "$idleCount connections opened, one GET /healthz answered on each, then left idle;" \
        "resident memory summed over all of a server's processes (nginx: master and workers)."
    echo
    echo "| | tavrin | nginx | tavrin/nginx |"
    echo "|---|---:|---:|---:|"
    echo "| RSS before, KB | $tIdleBefore | $nIdleBefore | |"
    echo "| RSS with the connections, KB | $tIdleAfter | $nIdleAfter | |"
    echo "| connections held / still open at the end | $tIdleHeld / $tIdleOpen | $nIdleHeld / $nIdleOpen | |"
    echo "| **KB per connection** | $tPerConn | $nPerConn | $(ratio "$tPerConn" "$nPerConn") |"
    echo
    echo "## $burstCount concurrent slow queries through each server"
    echo
    echo "All $burstCount POST /query requests start at once, one connection each, through tavrin and through" \
        "nginx proxying them over its keep-alive upstream pool, each on the first W CPUs; the MCP server" \
        "(node, $slowWorkers processes) answers the handshake at once and everything else after 1000 ms." \
        "It has had one burst of its own before, not counted, so neither server meets it cold. Each server" \
        "has $burstRounds bursts per W in alternating order (tavrin first in odd rounds); a cell quotes the" \
        "server's median round by its last answer, and the last two columns list every round." \
        "Resident memory is summed over a server's processes (nginx: master and workers) and sampled" \
        "every 10 ms; memory per query in flight is the peak's growth over the figure just before the" \
        "burst, divided by the most requests sent and not yet answered at one time. Each cell reads" \
        "tavrin / nginx."
    echo
    echo "| W | answered OK | within ${burstDeadlineMS} ms | failed | p50 ms | last ms | in flight at most | RSS before, MB | peak growth, MB | **KB per query in flight** | tavrin/nginx | tavrin threads before / max | first error | last ms, every round | not OK within ${burstDeadlineMS} ms, every round |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|"
    for W in $burstWorkersList; do
        t=${burst[tavrin,$W]}
        echo "| $W | $(pair "$W" field ok) | $(pair "$W" field ok_in_time) | $(pair "$W" failedOf) |" \
            "$(pair "$W" field p50_ms) | $(pair "$W" field last_ms) | $(pair "$W" field in_flight_max) |" \
            "$(pair "$W" beforeMBOf) | $(pair "$W" growthMBOf) | $(pair "$W" kbPerQueryOf) | $(burstRatio "$W") |" \
            "$(field "$t" threads_before) / $(field "$t" threads_max) | $(pair "$W" field first_error) |" \
            "${burstLasts[tavrin,$W]} / ${burstLasts[nginx,$W]} | ${burstLates[tavrin,$W]} / ${burstLates[nginx,$W]} |"
    done
    echo
    echo "The floor, the same burst straight to the MCP server: $(field "$burstFloor" ok) answered OK," \
        "$(field "$burstFloor" ok_in_time) within ${burstDeadlineMS} ms, p50 $(field "$burstFloor" p50_ms) ms," \
        "last $(field "$burstFloor" last_ms) ms, first error $(field "$burstFloor" first_error)."
    echo
    echo "## Start-up to the first answered /healthz (W=$wmax, median of $startupRuns)"
    echo
    echo "From just before exec to the first 200, polled every 100 µs; tavrin's includes the MCP" \
        "handshake with the fake MCP server."
    echo
    echo "| | median ms | min ms | max ms |"
    echo "|---|---:|---:|---:|"
    echo "| tavrin | $(field "$tStartup" median_ms) | $(field "$tStartup" min_ms) | $(field "$tStartup" max_ms) |"
    echo "| nginx | $(field "$nStartup" median_ms) | $(field "$nStartup" min_ms) | $(field "$nStartup" max_ms) |"
    echo
    echo "## Targets"
    echo
    echo "| target | W | met |"
    echo "|---|---|---|"
    while IFS=$'\t' read -r W endpoint conns tr nr tp np _; do
        echo "| /$endpoint req/s at $conns conns ≥ 1.0× nginx ($(ratio "$tr" "$nr")) | $W | $(verdict "$tr >= $nr") |"
        if [[ $endpoint == query && $conns == 64 ]]; then
            echo "| /query p99 at 64 conns ≤ 1.0× nginx ($(ratio "$tp" "$np")) | $W | $(verdict "$tp <= $np") |"
        fi
    done <"$summary"
    echo "| idle memory per connection ≤ 1.0× nginx ($(ratio "$tPerConn" "$nPerConn")) | $wmax | $(verdict "$tPerConn <= $nPerConn") |"
    for W in $burstWorkersList; do
        t=${burst[tavrin,$W]}
        echo "| memory per query in flight, $burstCount slow queries ≤ 1.0× nginx ($(burstRatio "$W")) | $W |" \
            "$(verdict "$(kbPerQueryOf "$t") <= $(kbPerQueryOf "${burst[nginx,$W]}")") |"
        echo "| $burstCount slow queries through tavrin all OK within ${burstDeadlineMS} ms, every round | $W |" \
            "$(verdict "$(echo "${burstLates[tavrin,$W]}" | tr -d ' ' | tr , '+') == 0") |"
        echo "| … last answer ≤ 1.1× nginx's, median rounds ($(ratio "$(field "$t" last_ms)" "$(field "${burst[nginx,$W]}" last_ms)")) | $W |" \
            "$(verdict "$(field "$t" last_ms) <= 1.1 * $(field "${burst[nginx,$W]}" last_ms)") |"
        echo "| … and no extra threads | $W | $(verdict "$(field "$t" threads_max) == $(field "$t" threads_before)") |"
    done
    echo "| start-up ≤ 20 ms | $wmax | $(verdict "$(field "$tStartup" median_ms) <= 20") |"
    echo
    echo "## Logs"
    echo
    echo "tavrin: $tErrorLines ERROR lines, $tOtherLines other unexpected lines." \
        "nginx (peer and fake MCP server): $nErrorLines lines above notice level."
    echo
    echo "![requests/s and p99 against connections](load-$tag.png)"
    echo
    echo "<details><summary>Every round</summary>"
    echo
    echo "| W | server | endpoint | conns | round | req/s | p99 ms | errors | CPU µs per request |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
    sort -t$'\t' -k1,1n -k3,3 -k4,4n -k5,5n -k2,2r "$raw" | awk -F'\t' '{ printf "| %s | %s | /%s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }'
    echo
    echo "</details>"
} >"$md"

if ((tErrorLines + tOtherLines > 0)); then
    log "tavrin log lines other than start and stop:"
    cat "$work"/tavrin-*.log | grep -v -E 'INFO tavrin: (mcp connected|gateway listening|shutting down)' |
        sed 's/^[0-9/]* [0-9:]* //' | sort | uniq -c | sort -rn | head -5 >&2
fi
sed -n '/^## Throughput/,/^## Logs/p' "$md"
log "wrote ${md#"$root"/} and ${png#"$root"/}"
