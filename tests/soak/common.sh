# shellcheck shell=bash
# What the soak scripts share, sourced by them: stopping the children they
# started, a free loopback port, and waiting for a child's log line.

# Stops the gateway and fake MCP server named by $gateway and $fake, if any.
stopChildren() {
    # shellcheck disable=SC2154  # set by the sourcing script
    for pid in $gateway $fake; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $gateway $fake; do wait "$pid" 2>/dev/null || true; done
}

# Prints a loopback port that was free a moment ago.
freePort() {
    node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# awaitLine FILE SED_SCRIPT PID TRIES: prints what SED_SCRIPT prints of FILE
# once it prints anything, looking every 50 ms, TRIES times at most. Fails
# when that never happens, or at once when PID has exited (then FILE goes to
# stderr).
awaitLine() {
    local file=$1 script=$2 pid=$3 tries=$4 found
    for _ in $(seq 1 "$tries"); do
        found=$(sed -n "$script" "$file")
        if [[ -n $found ]]; then
            echo "$found"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; return 1; }
        sleep 0.05
    done
    return 1
}
