#!/usr/bin/env bash
# Brings a Debian 12 machine what one role needs, and nothing more:
#
#   scripts/install-deps.sh ROLE          install what ROLE needs and is missing
#   scripts/install-deps.sh --print ROLE  print ROLE's Debian packages, one a
#                                         line; installs nothing
#
# Roles, each a union of everything it needs:
#   build  compile the release binary (cmake --preset release)
#   demo   build, plus node and the demo MCP server's npm packages (run-demo.sh)
#   fuzz   build, plus clang 16, libFuzzer and Python 3 (scripts/fuzz.sh)
#   test   build and fuzz, plus the test suite's tools and npm packages, and
#          clang-format (scripts/test.sh, .ci/run)
#   bench  build, plus the load, callgrind and micro benchmarks' tools
#          (scripts/bench.sh, scripts/bench-stdio.sh, bench/callgrind/count.sh,
#          the bench preset)
# Without a role it prints this usage and installs nothing.
#
# Idempotent: installs only what is missing, and says so. A node and npm
# already on the PATH (NodeSource, nvm) stand in for Debian's nodejs and npm.
# The names are Debian 12's (bookworm). On any other system the script lists
# what the role needs, each with what it is for, and stops with status 1;
# once those are installed by other means, TAVRIN_DEPS_PROVIDED=1 skips the
# Debian packages (the npm packages are still installed from their lock
# files).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
    exit 2
}

# What each package is for, which is also what to look for on a release
# whose names differ.
declare -A purpose=(
    [g++]="C++23 compiler (g++ 12)"
    [cmake]="CMake 3.25 or newer"
    [ninja-build]="Ninja, the presets' generator"
    [pkg-config]="pkg-config, for CMake's library searches"
    [libboost1.81-dev]="Boost 1.81 headers (Asio, Beast)"
    [libboost-url1.81-dev]="Boost.URL 1.81 library"
    [libcurl4-openssl-dev]="libcurl with OpenSSL, for https and proxied hops"
    [libicu-dev]="ICU (uc), for Unicode character classes and lower-casing; (i18n) for the schema validator's regular expressions"
    [zlib1g-dev]="zlib, for gzip-encoded answers"
    [prometheus-cpp-dev]="prometheus-cpp, for the admin listener's /metrics"
    [nodejs]="node (the npm packages ask for 20 or newer), runs the demo and test MCP servers"
    [npm]="npm, installs the npm lock files"
    [curl]="curl, for the demo's questions and the shell tests"
    [clang-16]="clang 16, builds the libFuzzer harnesses"
    [libclang-rt-16-dev]="clang 16's libFuzzer and sanitizer runtimes"
    [libgtest-dev]="GoogleTest"
    [libgmock-dev]="GoogleMock"
    [libssl-dev]="OpenSSL headers: SHA-256 for the REST face's ETag and page policy, PKCE, client assertions, and the tests' TLS peers"
    [openssl]="openssl command, makes the tests' tokens"
    [nginx-light]="nginx, the deployment example and the benchmarks' peer"
    [prometheus]="prometheus and promtool, scrape and check /metrics"
    [dpkg-dev]="dpkg-shlibdeps, for the Debian package test (cpack)"
    [lintian]="lintian, checks the Debian package"
    [chromium]="Chromium, the browser tests"
    [clang-format]="clang-format, the format check of .ci/run"
    [python3]="Python 3: its json module judges the JSON reader (tests/json); it runs the source check of co_await expressions (scripts/check-co-await.py)"
    [wrk]="wrk, HTTP load generator"
    [nghttp2-client]="h2load, HTTP load generator"
    [gnuplot-nox]="gnuplot, draws the load benchmark's chart"
    [valgrind]="valgrind's callgrind, counts instructions per request"
    [libbenchmark-dev]="Google Benchmark, the micro-benchmarks"
    [json-schema-test-suite]="the JSON Schema Test Suite, for the schema validator's tests"
)

build=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
       libcurl4-openssl-dev libicu-dev zlib1g-dev prometheus-cpp-dev libssl-dev)
node=(nodejs npm)

# Sets packages and npmFolders for role $1; false for an unknown role.
roleOf() {
    npmFolders=()
    case $1 in
    build) packages=("${build[@]}") ;;
    demo)
        packages=("${build[@]}" "${node[@]}" curl)
        npmFolders=(examples/homelab-mcp)
        ;;
    fuzz) packages=("${build[@]}" clang-16 libclang-rt-16-dev python3) ;;
    test)
        packages=("${build[@]}" clang-16 libclang-rt-16-dev "${node[@]}" curl
                  libgtest-dev libgmock-dev libssl-dev openssl nginx-light prometheus
                  dpkg-dev lintian chromium clang-format python3 json-schema-test-suite)
        # The demo server (interop and deployment tests), the published
        # servers the stdio tests run (and the interop tests, over HTTP), and
        # the SDK servers, clients and tools the other node suites run.
        npmFolders=(examples/homelab-mcp tests/stdio tests/rest tests/oauth_sdk tests/face tests/modern)
        ;;
    bench)
        packages=("${build[@]}" "${node[@]}" curl nginx-light wrk nghttp2-client gnuplot-nox
                  valgrind libbenchmark-dev)
        npmFolders=(examples/homelab-mcp)
        ;;
    *) return 1 ;;
    esac
}

print=0
if [[ ${1:-} == --print ]]; then
    print=1
    shift
fi
(($# == 1)) || usage
roleOf "$1" || { echo "install-deps: unknown role \"$1\" (have: build demo fuzz test bench)" >&2; usage; }
role=$1

if ((print)); then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

debian12() {
    [[ -r /etc/os-release ]] || return 1
    local ID='' VERSION_ID=''
    # shellcheck disable=SC1091
    . /etc/os-release
    [[ $ID == debian && $VERSION_ID == 12 ]]
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if [[ ${TAVRIN_DEPS_PROVIDED:-} == 1 ]]; then
    echo "install-deps: TAVRIN_DEPS_PROVIDED=1: not checking the Debian packages of \"$role\"" >&2
elif ! debian12; then
    release=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}")
    {
        echo "install-deps: this script names Debian 12 (bookworm) packages; this system is ${release:-unknown}."
        echo "Role \"$role\" needs (Debian 12 name: what it is):"
        for pkg in "${packages[@]}"; do printf '  %-22s %s\n' "$pkg" "${purpose[$pkg]}"; done
        echo "Install their equivalents, then run again with TAVRIN_DEPS_PROVIDED=1."
    } >&2
    exit 1
else
    missing=()
    for pkg in "${packages[@]}"; do
        [[ $pkg == nodejs ]] && command -v node >/dev/null && continue
        [[ $pkg == npm ]] && command -v npm >/dev/null && continue
        installed "$pkg" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "install-deps: installing ${missing[*]}" >&2
        SUDO=""
        if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
        export DEBIAN_FRONTEND=noninteractive
        $SUDO apt-get update -qq
        $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi

# npm packages pinned by a folder's package-lock.json, installed again when
# the lock file is newer than what was installed.
for folder in "${npmFolders[@]}"; do
    dir=$root/$folder
    [[ -f $dir/package-lock.json ]] || { echo "install-deps: $folder/package-lock.json is missing" >&2; exit 1; }
    stamp=$dir/node_modules/.package-lock.json
    if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
        echo "install-deps: npm ci in $folder" >&2
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
done
