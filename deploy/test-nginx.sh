#!/usr/bin/env bash
# Runs deploy/nginx/auth-proxy.conf for real on 127.0.0.1 in front of an HTTP
# server already listening on 127.0.0.1:UPSTREAM_PORT (normally a running
# tavrin) and checks that the basic authentication guards /query, lets good
# credentials through to the upstream and leaves /healthz open. Also checks
# that nginx accepts deploy/nginx/replicas.conf. With TAVRIN_API_TOKEN_FILE
# set (to the upstream tavrin's token file), the example carries that token,
# and the upstream must refuse /query without it.
#
# usage: [TAVRIN_API_TOKEN_FILE=FILE] deploy/test-nginx.sh UPSTREAM_PORT [PROXY_PORT]
set -euo pipefail

fail() {
    echo "nginx auth example: $*" >&2
    exit 1
}

[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] || fail "usage: $0 UPSTREAM_PORT [PROXY_PORT]"
upstream=$1
here=$(cd "$(dirname "$0")" && pwd)

for tool in nginx openssl curl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

tmp=$(mktemp -d)
nginxPID=
cleanup() {
    if [[ -n $nginxPID ]]; then
        kill -TERM "$nginxPID" 2>/dev/null || true
        wait "$nginxPID" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
# nginx workers run as an unprivileged user when started as root and read the
# password file on every request.
chmod 755 "$tmp"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=127.0.0.1 -keyout "$tmp/tls.key" -out "$tmp/tls.crt" 2>/dev/null ||
    fail "could not create a test certificate"
user=ops
password=$(openssl rand -hex 12)
printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$password")" >"$tmp/htpasswd"
chmod 644 "$tmp/htpasswd"

token=
if [[ -n ${TAVRIN_API_TOKEN_FILE:-} ]]; then
    token=$(<"$TAVRIN_API_TOKEN_FILE") || fail "cannot read $TAVRIN_API_TOKEN_FILE"
fi
# What a direct request to the upstream needs to be let in.
directAuth=()
[[ -z $token ]] || directAuth=(-H "Authorization: Bearer $token")

# Rewrites the example's paths and ports; each must be present exactly as the
# example spells it, so a changed example fails here instead of testing
# something else.
substitute() {
    local from=$1 to=$2 file=$3
    grep -qF -- "$from" "$file" || fail "auth-proxy.conf no longer contains: $from"
    local fromRE
    fromRE=$(printf '%s' "$from" | sed 's/[][\.*^$/]/\\&/g')
    sed -i "s/$fromRE/$(printf '%s' "$to" | sed 's/[\/&]/\\&/g')/g" "$file"
}

writeConfig() {
    local port=$1
    cp "$here/nginx/auth-proxy.conf" "$tmp/auth-proxy.conf"
    substitute "listen 8443 ssl;" "listen 127.0.0.1:$port ssl;" "$tmp/auth-proxy.conf"
    substitute "listen [::]:8443 ssl;" "" "$tmp/auth-proxy.conf"
    substitute "/etc/nginx/tls/tavrin.crt" "$tmp/tls.crt" "$tmp/auth-proxy.conf"
    substitute "/etc/nginx/tls/tavrin.key" "$tmp/tls.key" "$tmp/auth-proxy.conf"
    substitute "/etc/nginx/tavrin.htpasswd" "$tmp/htpasswd" "$tmp/auth-proxy.conf"
    substitute "127.0.0.1:8092" "127.0.0.1:$upstream" "$tmp/auth-proxy.conf"
    substitute "REPLACE-WITH-THE-API-TOKEN" "${token:-REPLACE-WITH-THE-API-TOKEN}" "$tmp/auth-proxy.conf"
    mainConfig "$tmp/auth-proxy.conf" >"$tmp/nginx.conf"
}

mainConfig() {
    cat <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 64; }
http {
    access_log $tmp/access.log;
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    include $1;
}
EOF
}

runNginx() {
    nginx -p "$tmp" -e "$tmp/error.log" -c "$tmp/nginx.conf" -g 'daemon off;' &
    nginxPID=$!
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$nginxPID" 2>/dev/null || break
        curl -sk -o /dev/null "https://127.0.0.1:$port/healthz" && return 0
        sleep 0.1
    done
    wait "$nginxPID" 2>/dev/null || true
    nginxPID=
    return 1
}

# A random free port unless one was given; a taken port shows up as nginx
# failing to start, and another is tried.
started=
for _ in 1 2 3 4 5; do
    port=${2:-$((20000 + RANDOM % 30000))}
    writeConfig "$port"
    if runNginx; then
        started=yes
        break
    fi
    [[ $# -ge 2 ]] && break
done
[[ -n $started ]] || fail "nginx did not start: $(tail -n 3 "$tmp/error.log" 2>/dev/null)"

proxy="https://127.0.0.1:$port"
direct="http://127.0.0.1:$upstream"

# Prints "status body" for one request; curl's own failures count as status 000.
fetch() {
    local out
    out=$(curl -sk --path-as-is --max-time 10 -w '\n%{http_code}' "$@") || true
    printf '%s %s' "${out##*$'\n'}" "${out%$'\n'*}"
}

status() {
    local answer
    answer=$(fetch "$@")
    printf '%s' "${answer%% *}"
}

check() {
    local what=$1 got=$2 want=$3
    [[ $got == "$want" ]] || fail "$what: got '$got', want '$want'"
}

check "POST /query without credentials" "$(status -X POST -d '{}' "$proxy/query")" 401
check "GET /query without credentials" "$(status "$proxy/query")" 401
check "POST /query with a wrong password" \
    "$(status -u "$user:wrong" -X POST -d '{}' "$proxy/query")" 401
check "a dot segment after /healthz without credentials" \
    "$(status "$proxy/healthz/../query")" 401

viaProxy=$(fetch -u "$user:$password" "$proxy/query")
check "GET /query with credentials (status and body as the upstream answers)" \
    "$viaProxy" "$(fetch "${directAuth[@]}" "$direct/query")"
[[ ${viaProxy%% *} != 50[0-9] ]] || fail "GET /query with credentials did not reach the upstream"
if [[ -n $token ]]; then
    check "POST /query to the upstream without its token" \
        "$(status -X POST -d '{}' "$direct/query")" 401
    viaProxy=$(fetch -u "$user:$password" -X POST -d '{"query":"health"}' "$proxy/query")
    [[ ${viaProxy%% *} == 200 && $viaProxy == *'"result":'* ]] ||
        fail "POST /query with credentials: got '$viaProxy', want 200 and a result"
fi

viaProxy=$(fetch "$proxy/healthz")
check "/healthz without credentials (status and body as the upstream answers)" \
    "$viaProxy" "$(fetch "$direct/healthz")"

kill -TERM "$nginxPID"
wait "$nginxPID" 2>/dev/null || true
nginxPID=

mainConfig "$here/nginx/replicas.conf" >"$tmp/replicas-nginx.conf"
nginx -t -q -p "$tmp" -e "$tmp/error.log" -c "$tmp/replicas-nginx.conf" ||
    fail "nginx rejects replicas.conf"

echo "nginx auth example: ok"
