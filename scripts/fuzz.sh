#!/usr/bin/env bash
# Builds the libFuzzer harnesses in fuzz/ with clang (the fuzz preset) and runs
# them side by side.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]  each harness for SECONDS (default 600)
#   scripts/fuzz.sh --smoke [HARNESS...]    each harness for 5 seconds
# Each harness grows its own corpus in build/fuzz-work/<harness>/corpus, read
# together with the committed seeds (fuzz/corpus/<harness>, left untouched)
# and the saved reproducers (fuzz/regressions/<harness>); a crashing input is
# written to build/fuzz-work/<harness>/artifacts. The json_read corpus, grown
# and committed, is then judged by Python's json (tests/json/python_oracle.py).
# Prints executions and time per harness and exits non-zero when any harness
# found a crash or the JSON reader differs from Python's.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
if [[ ${1:-} == --smoke ]]; then
    seconds=5
    shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi

# clang 16 is the first Debian 12 clang whose C++23 support covers std::expected.
scripts/install-deps.sh fuzz

build=build/fuzz
cmake --preset fuzz >/dev/null
# The harnesses are listed once, in fuzz/CMakeLists.txt, which writes them here.
mapfile -t all <"$build/fuzz/harnesses"
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${all[@]}")
for h in "${harnesses[@]}"; do
    if [[ ! " ${all[*]} " == *" $h "* ]]; then
        echo "fuzz: unknown harness \"$h\" (have: ${all[*]})" >&2
        exit 2
    fi
done
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
[[ " ${harnesses[*]} " == *" json_read "* ]] && targets+=(json_probe)
cmake --build --preset fuzz -j "${TAVRIN_FUZZ_JOBS:-8}" --target "${targets[@]}"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
# A harness still running when the script ends, however it ends, is stopped.
stopHarnesses() { ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null || true; }
trap stopHarnesses EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for h in "${harnesses[@]}"; do
    work=build/fuzz-work/$h
    mkdir -p "$work/corpus" "$work/artifacts"
    dirs=("$work/corpus" "fuzz/corpus/$h")
    [[ -d fuzz/regressions/$h ]] && dirs+=("fuzz/regressions/$h")
    "$build/fuzz/${h}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "${dirs[@]}" >"$work/log" 2>&1 &
    pids+=($!)
done

failed=0
printf '%-14s %12s %8s %10s %8s  %s\n' harness execs seconds exec/s corpus result
for i in "${!harnesses[@]}"; do
    h=${harnesses[$i]}
    work=build/fuzz-work/$h
    rc=0
    wait "${pids[$i]}" || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -1)
    units=$(find "$work/corpus" -type f | wc -l)
    result=ok
    if ((rc != 0)); then
        failed=1
        artifact=$(sed -n "s/.*Test unit written to //p" "$work/log" | tail -1)
        result="CRASH (exit $rc) ${artifact:-see $work/log}"
    fi
    printf '%-14s %12s %8s %10s %8s  %s\n' "$h" "${execs:-?}" "${took:-?}" "${rate:-?}" "$units" "$result"
done
if [[ " ${harnesses[*]} " == *" json_read "* ]]; then
    judged=(build/fuzz-work/json_read/corpus fuzz/corpus/json_read fuzz/regressions/json_read)
    if python3 tests/json/python_oracle.py "$build/fuzz/json_probe" "${judged[@]}" \
        >build/fuzz-work/json_read/oracle.log 2>&1; then
        echo "json_read corpus judged by Python's json: $(tail -1 build/fuzz-work/json_read/oracle.log)"
    else
        failed=1
        echo "json_read corpus judged by Python's json: DIFFERS, see build/fuzz-work/json_read/oracle.log"
    fi
fi
exit "$failed"
