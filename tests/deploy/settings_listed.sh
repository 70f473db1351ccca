#!/usr/bin/env bash
# Every TAVRIN_ variable the gateway reads (cmd/tavrin/config.cpp) is listed
# where operators look for it: `tavrin --help`, the manual page, the packaged
# settings file (set, or described in a comment) and README's configuration
# table.
# usage: tests/deploy/settings_listed.sh TAVRIN_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
    echo "settings listed: $*" >&2
    exit 1
}

names=$(grep -ohE '"TAVRIN_[A-Z_]+"' "$root/cmd/tavrin/config.cpp" | tr -d '"' | sort -u)
[[ -n $names ]] || fail "no variables found in cmd/tavrin/config.cpp"
help=$("$1" --help) || fail "tavrin --help failed"
for name in $names; do
    grep -qxF "  $name" <<<"$help" || fail "tavrin --help does not list $name"
    grep -qE "^\.BR? $name( |$)" "$root/cmd/tavrin/tavrin.1" || fail "tavrin.1 does not list $name"
    grep -qE "^(# )?$name[=:]" "$root/deploy/tavrin.env" || fail "deploy/tavrin.env does not list $name"
    grep -qF "| \`$name\` |" "$root/README.md" || fail "README's table does not list $name"
done
echo "settings listed: ok ($(wc -w <<<"$names") variables)"
