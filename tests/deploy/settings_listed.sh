#!/usr/bin/env bash
# Every TAVRIN_ variable the gateway reads (cmd/tavrin/) is listed where
# operators look for it: `tavrin --help`, the manual page, the packaged
# settings file (set, or described in a comment) and README's configuration
# table; and each of those documents states the default that the settings
# table (cmd/tavrin/settings.cpp) does, as `tavrin --help` prints it.
#
# The table's default is the value its text begins with, up to ": ", "; " or
# " (" ("none: no token asked for" is "none", "0; 1 with ..." is "0"). A
# document's default (README's last column, the "Default: " of a comment in
# deploy/tavrin.env or of an entry of tavrin.1) must begin with that value;
# "none" may also be written "no ..." or "empty", and a default told in words
# ("the CPUs it may use") must only be stated.
# usage: tests/deploy/settings_listed.sh TAVRIN_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
    echo "settings listed: $*" >&2
    exit 1
}

names=$(grep -ohE '"TAVRIN_[A-Z_]+' "$root"/cmd/tavrin/*.cpp | tr -d '"' | sort -u)
[[ -n $names ]] || fail "no variables found in cmd/tavrin/"
help=$("$1" --help) || fail "tavrin --help failed"

# The default --help gives NAME, as written.
helpDefault() {
    awk -v name="  $1" '$0 == name { found = 1; next }
        found && /^      default: / { sub(/^      default: /, ""); print; exit }' <<<"$help"
}

# The value a default text begins with.
valueOf() {
    local text=$1
    text=${text%%: *}
    text=${text%%; *}
    printf '%s' "${text%% (*}"
}

readmeDefault() {
    grep -F "| \`$1\` |" "$root/README.md" | head -n 1 | sed -E 's/ \|$//; s/.* \| //; s/`//g'
}

# The comment paragraph of deploy/tavrin.env that sets or describes NAME.
envDefault() {
    awk -v name="$1" 'BEGIN { RS = ""; FS = "\n" }
        {
            mine = 0; text = ""
            for (i = 1; i <= NF; i++) {
                if (index($i, name "=") == 1 || index($i, "#" name "=") == 1 ||
                    index($i, "# " name ":") == 1) mine = 1
                line = $i; sub(/^# ?/, "", line); text = text " " line
            }
            if (mine && (at = index(text, "Default: ")) > 0) {
                print substr(text, at + 9); exit
            }
        }' "$root/deploy/tavrin.env"
}

# The entry of tavrin.1 (a tagged paragraph, .TP) that lists NAME, up to
# the next .TP or .SH.
manDefault() {
    awk -v name="$1" '
        tagged && $0 ~ /^\.BR? / && $2 == name { mine = 1; text = ""; next }
        { tagged = $0 == ".TP" }
        mine && /^\.(TP|SH)/ { exit }
        mine { line = $0; sub(/^\.[A-Z]+ /, "", line); text = text " " line }
        END {
            if ((at = index(text, "Default: ")) > 0) print substr(text, at + 9)
        }' "$root/cmd/tavrin/tavrin.1"
}

# Whether a document's default text states value.
states() {
    local value=$1 text=$2
    [[ -n $text ]] || return 1
    if [[ $value == *" "* ]]; then return 0; fi
    if [[ $value == none ]] && [[ $text == "no "* || $text == empty* ]]; then return 0; fi
    [[ $text == "$value" || ($text == "$value"* && ${text:${#value}:1} != [[:alnum:]]) ]]
}

for name in $names; do
    grep -qxF "  $name" <<<"$help" || fail "tavrin --help does not list $name"
    grep -qE "^\.BR? $name( |$)" "$root/cmd/tavrin/tavrin.1" || fail "tavrin.1 does not list $name"
    grep -qE "^(# )?$name[=:]" "$root/deploy/tavrin.env" || fail "deploy/tavrin.env does not list $name"
    grep -qF "| \`$name\` |" "$root/README.md" || fail "README's table does not list $name"

    fallback=$(helpDefault "$name")
    [[ -n $fallback ]] || fail "tavrin --help gives no default for $name"
    value=$(valueOf "$fallback")
    for document in README deploy/tavrin.env tavrin.1; do
        case $document in
            README) stated=$(readmeDefault "$name") ;;
            deploy/tavrin.env) stated=$(envDefault "$name") ;;
            tavrin.1) stated=$(manDefault "$name") ;;
        esac
        states "$value" "$stated" ||
            fail "$document gives \"${stated:0:60}\" for $name; the table gives \"$fallback\""
    done
done
echo "settings listed: ok ($(wc -w <<<"$names") variables, their defaults as the table's)"
