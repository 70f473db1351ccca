# Sourced by the deployment tests: the demo MCP server and the port tavrin took.
# Needs $root (the source tree) and $work (a scratch directory) set; the
# caller's EXIT trap ends the background jobs.

# Starts examples/homelab-mcp on a port of its own choosing and sets $mcp to
# its endpoint URL.
startDemo() {
    node "$root/examples/homelab-mcp/server.js" --port 0 >"$work/mcp.log" 2>&1 &
    for _ in $(seq 100); do grep -q "listening on" "$work/mcp.log" && break; sleep 0.05; done
    mcp=$(sed -n 's/.*listening on //p' "$work/mcp.log")
    [[ -n $mcp ]] || { cat "$work/mcp.log" >&2; exit 1; }
}

# Waits until process $1 listens on 127.0.0.1 (or on ::1 when $2 is ::1) and
# prints that port: the process's socket inodes matched against the kernel's
# table, which writes 127.0.0.1 in host byte order as 0100007F, ::1 as
# 00000000000000000000000001000000, and the port in hexadecimal.
listeningPort() {
    local inodes hex table=tcp address=0100007F
    [[ ${2:-} == ::1 ]] && { table=tcp6; address=00000000000000000000000001000000; }
    for _ in $(seq 200); do
        inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
        hex=$(awk -v inodes="$inodes" -v address="$address" '
            BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
            $4 == "0A" && ($10 in own) && index($2, address ":") == 1 { print substr($2, length(address) + 2); exit }
        ' "/proc/$1/net/$table" 2>/dev/null)
        [[ -n $hex ]] && { echo $((16#$hex)); return; }
        sleep 0.05
    done
    return 1
}

# Waits until tavrin answers /healthz on 127.0.0.1:$1.
waitForHealth() {
    for _ in $(seq 200); do curl -s "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return; sleep 0.05; done
}
