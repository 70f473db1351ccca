#!/usr/bin/env bash
# Brings a Debian 12 machine everything tavrin needs to build, test and run
# its demo. Idempotent: installs only what is missing, and says so.
set -euo pipefail

need=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
      libcurl4-openssl-dev libicu-dev libgtest-dev libgmock-dev zlib1g-dev
      libssl-dev curl nginx-light openssl clang-format valgrind prometheus prometheus-cpp-dev
      dpkg-dev lintian chromium)
if [[ "${TAVRIN_WITH_NODE:-1}" == 1 ]] && ! command -v node >/dev/null; then
    need+=(nodejs)
fi
if [[ "${TAVRIN_WITH_NODE:-1}" == 1 ]] && ! command -v npm >/dev/null; then
    need+=(npm)
fi
need+=(${TAVRIN_EXTRA_PACKAGES:-})

missing=()
for pkg in "${need[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}" >&2
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages pinned by a folder's package-lock.json, installed again when
# the lock file is newer than what was installed.
npm_ci() {
    local dir stamp
    dir="$(dirname "$0")/../$1"
    [[ "${TAVRIN_WITH_NODE:-1}" == 1 && -f "$dir/package-lock.json" ]] || return 0
    stamp="$dir/node_modules/.package-lock.json"
    if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
        echo "install-deps: npm ci in $1" >&2
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
}
# The demo MCP server's, and the published stdio servers the stdio tests run.
npm_ci examples/homelab-mcp
npm_ci tests/stdio
