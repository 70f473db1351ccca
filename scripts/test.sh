#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: the
# release build and the ASan+UBSan build (which halts on the first report);
# then the concurrency-heavy tests under ThreadSanitizer and a few seconds of
# each fuzzing harness.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for preset in release asan; do
    echo "== $preset build" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset tests" >&2
    ctest --preset "$preset" -j "$jobs"
done
echo "== tsan build" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan tests (concurrency)" >&2
ctest --preset tsan -j "$jobs" -R 'oncurren|[Ss]hutdown|Signal|ManyExchanges|Loops|UnderLoad'
echo "== fuzz smoke run" >&2
scripts/fuzz.sh --smoke
