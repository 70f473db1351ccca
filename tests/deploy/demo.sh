# Sourced by the deployment tests: the demo MCP server and a port for tavrin.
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

# Prints a free port below the kernel's ephemeral range, where other tests'
# port-0 servers never land, so none can take it before tavrin binds it.
freePort() {
    node -e '
const net = require("net");
const tryPort = () => {
  const port = 20000 + Math.floor(Math.random() * 12768);
  const s = net.createServer().once("error", tryPort).listen(port, "127.0.0.1", () => s.close(() => console.log(port)));
};
tryPort();'
}

# Waits until tavrin answers /healthz on 127.0.0.1:$1.
waitForHealth() {
    for _ in $(seq 200); do curl -s "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return; sleep 0.05; done
}
