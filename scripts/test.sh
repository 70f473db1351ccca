#!/usr/bin/env bash
# Installs what is missing, checks that no co_await expression holds a
# temporary (scripts/check-co-await.py), then builds and runs the whole
# suite twice: the release build with warnings as errors (the ci preset) and
# the ASan+UBSan build (which halts on the first report); then the tests labelled
# "concurrency" under ThreadSanitizer and a few seconds of each fuzzing
# harness. TAVRIN_JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=${TAVRIN_JOBS:-$(nproc)}
echo "== co_await check" >&2
scripts/check-co-await.py
for preset in ci asan; do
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
ctest --preset tsan -j "$jobs" -L concurrency
echo "== fuzz smoke run" >&2
scripts/fuzz.sh --smoke
