#!/usr/bin/env bash
# Builds the Debian package from a build tree as an operator would
# (cpack -G DEB), checks it with lintian and dpkg-deb, then extracts it and
# runs the extracted binary, with the packaged settings file as its
# environment, against the demo MCP server.
# usage: tests/deploy/debian_package.sh BUILD_DIR VERSION
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
version=$2
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/tests/deploy/demo.sh"

fail() {
    echo "debian package: $*" >&2
    exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$work/out/tavrin_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/out")"

# No lintian errors; warnings and notes are shown, not fatal.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == tavrin && $(field Version) == "$version" ]] ||
    fail "control names $(field Package) $(field Version)"
# The dependencies come from the libraries the binary links.
depends=$(field Depends)
for lib in libc6 libcurl4 libicu libboost-url; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles) == /etc/tavrin/tavrin.env ]] ||
    fail "conffiles is not exactly /etc/tavrin/tavrin.env"

# Mode, owner and path of each file the package must hold; nothing outside
# /usr, /etc/tavrin and /lib/systemd/system.
listing=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }')
for want in "-rwxr-xr-x root/root ./usr/bin/tavrin" \
    "-rw-r--r-- root/root ./lib/systemd/system/tavrin.service" \
    "-rw-r--r-- root/root ./etc/tavrin/tavrin.env" \
    "-rw-r--r-- root/root ./usr/share/doc/tavrin/README.md" \
    "-rw-r--r-- root/root ./usr/share/doc/tavrin/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/tavrin/changelog.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man1/tavrin.1.gz"; do
    grep -qxF -- "$want" <<<"$listing" || fail "missing: $want"$'\n'"$listing"
done
stray=$(awk '{ print $3 }' <<<"$listing" |
    grep -vE '^\./(usr/(bin|share)/.*|usr/(bin|share)?/?|etc/(tavrin/.*)?|lib/(systemd/(system/.*)?)?)$' || true)
[[ -z $stray ]] || fail "files outside the package's places: $stray"

dpkg-deb -x "$deb" "$work/root"
cmp -s "$work/root/etc/tavrin/tavrin.env" "$root/deploy/tavrin.env" || fail "tavrin.env differs"
grep -qx 'ExecStart=/usr/bin/tavrin serve' "$work/root/lib/systemd/system/tavrin.service" ||
    fail "the unit does not start /usr/bin/tavrin"
cmp -s "$work/root/lib/systemd/system/tavrin.service" "$root/deploy/tavrin.service" ||
    fail "the unit differs from deploy/tavrin.service"
if ldd "$work/root/usr/bin/tavrin" | grep -q 'not found'; then
    fail "unresolved libraries: $(ldd "$work/root/usr/bin/tavrin")"
fi

# The packaged settings re-open a lost session and serve /metrics and /readyz.
for want in TAVRIN_REOPEN_SESSION=1 TAVRIN_ADMIN_LISTEN=127.0.0.1:9192; do
    grep -qx "$want" "$work/root/etc/tavrin/tavrin.env" || fail "tavrin.env does not set $want"
    grep -qx "Environment=$want" "$work/root/lib/systemd/system/tavrin.service" ||
        fail "the unit does not set $want"
done

# The extracted binary, configured as the unit would be (the settings file),
# with the demo server's URL and ports the kernel chooses in place of the
# defaults.
startDemo
(
    set -a
    . "$work/root/etc/tavrin/tavrin.env"
    set +a
    TAVRIN_MCP_URL=$mcp TAVRIN_LISTEN=127.0.0.1:0 TAVRIN_ADMIN_LISTEN=[::1]:0 \
        exec "$work/root/usr/bin/tavrin" serve
) 2>"$work/tavrin.log" &
gateway=$!
port=$(listeningPort "$gateway") || fail "tavrin did not listen"$'\n'"$(cat "$work/tavrin.log")"
waitForHealth "$port"
admin=$(listeningPort "$gateway" ::1) || fail "no admin listener"$'\n'"$(cat "$work/tavrin.log")"
got=$(curl -s --max-time 10 "http://[::1]:$admin/readyz")
[[ $got == ready ]] || fail "readyz: got '$got'"$'\n'"$(cat "$work/tavrin.log")"

ask() { curl -s --max-time 10 -X POST -d "$1" "http://127.0.0.1:$port/query" | sed 's/"elapsed_ms":[0-9]*/"elapsed_ms":0/'; }
got=$(ask '{"tool":"get_entity","args":{"slug_or_id":"service:nope"}}')
want='{"agent_slug":"agent:tavrin","elapsed_ms":0,"is_error":true,"mcp_url":"'$mcp'","result":{"error":"entity not found","query":"service:nope"}}'
[[ $got == "$want" ]] || fail "direct call: got '$got', want '$want'"$'\n'"$(cat "$work/tavrin.log")"
got=$(ask '{"query":"What is caddy?"}')
[[ $got == *'"result":{'*'"id":"service:caddy"'* ]] || fail "question: got '$got'"

kill -TERM "$gateway"
status=0
wait "$gateway" || status=$?
[[ $status == 0 ]] || fail "exit status $status after SIGTERM"$'\n'"$(cat "$work/tavrin.log")"
grep -q 'INFO tavrin: shutting down' "$work/tavrin.log" || fail "no shutdown line: $(cat "$work/tavrin.log")"
echo "debian package: ok ($(basename "$deb"))"
