#!/usr/bin/env python3
"""Flags co_await expressions whose call arguments are built in place.

g++ 12 mishandles temporaries held in a co_await expression: a coroutine
whose awaited call returns before it first suspends can end by destroying
them a second time. So an argument of an awaited call is a name (optionally
moved, dereferenced or taken the address of), a member of one, or a literal
number or constant; anything built in place (a call, a braced value, a
string literal, an operator's result) is bound to a named local first.
Usage: scripts/check-co-await.py [FILE...] (default: every C++ file of the
tree, build folders left out); prints file:line: text for each and exits 1
when any is found.
"""
import os
import re
import sys

# Calls that build nothing with a destructor: moves, references, the
# completion tokens and this coroutine's own executor.
ALLOWED_CALLS = {
    "std::move", "std::ref", "std::cref",
    "boost::asio::redirect_error", "asio::redirect_error",
    "boost::asio::as_tuple", "asio::as_tuple",
}
IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
PLAIN_ARG = re.compile(
    r"^(?:[*&]\s*)?(?:" + IDENT + r")(?:\s*(?:::|\.|->)\s*" + IDENT + r"|\[\s*" + IDENT +
    r"\s*\])*$|"
    r"^-?[0-9][0-9a-zA-Z'.]*$|^(?:true|false|nullptr)$")


def blank(source):
    """The source with comments removed and literals' insides blanked, its
    line breaks kept."""
    out, i, n = [], 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            i = n if j < 0 else j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not source[i - 1].isalnum()):
            m = re.match(r'R"([^(]*)\(', source[i:])
            end = source.find(")" + m.group(1) + '"', i)
            j = end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", source[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, i):
    """The index just past the bracket that closes the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(text)):
        if text[j] in pairs:
            stack.append(pairs[text[j]])
        elif stack and text[j] == stack[-1]:
            stack.pop()
            if not stack:
                return j + 1
    return len(text)


def split_args(inside):
    args, depth, start = [], 0, 0
    for j, c in enumerate(inside):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(inside[start:j])
            start = j + 1
    args.append(inside[start:])
    return [a.strip() for a in args if a.strip()]


def built_in_place(arg):
    """Whether an argument is anything but a name or a plain constant."""
    if PLAIN_ARG.match(arg):
        return False
    m = re.match(r"^(" + IDENT + r"(?:\s*::\s*" + IDENT + r")*)\s*\(", arg)
    if m and m.group(1).replace(" ", "") in ALLOWED_CALLS and closing(arg, m.end() - 1) == len(arg):
        inner = arg[m.end():-1]
        return any(built_in_place(a) for a in split_args(inner))
    return True


def awaited_calls(expr_text, at):
    """Each call's argument list in the postfix chain that begins at at."""
    i, n = at, len(expr_text)
    while i < n:
        m = re.compile(r"\s*(?:" + IDENT + r"|::|\.|->|\*)").match(expr_text, i)
        if m and m.end() > i:
            i = m.end()
            continue
        m = re.compile(r"\s*\(").match(expr_text, i)
        if not m:
            return
        start = m.end() - 1
        end = closing(expr_text, start)
        yield expr_text[start + 1:end - 1]
        i = end


def check(path):
    with open(path, encoding="utf-8") as f:
        text = blank(f.read())
    found = []
    for m in re.finditer(r"\bco_await\b", text):
        for inside in awaited_calls(text, m.end()):
            if any(built_in_place(a) for a in split_args(inside)):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{path}:{line}: co_await holds a temporary in its arguments")
                break
    return found


def sources():
    found = []
    for top, dirs, names in os.walk("."):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules"))
        found += [os.path.join(top, n)[2:] for n in sorted(names) if n.endswith((".cpp", ".hpp"))]
    return found


def main(argv):
    files = argv or sources()
    found = [f for path in files for f in check(path)]
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
