#!/bin/sh
# Runs the thread mode under ThreadSanitizer (clang, LLVM's OpenMP runtime
# with its ThreadSanitizer tool, reference BLAS) and fails on any data race.
# First a small program with a deliberate race, built with the same compiler
# and flags, must be reported, so that a build or runtime that detects nothing
# cannot pass unseen. Then two runs: ordinary EM runs, and very short ones
# that make the threads claim tasks, draw initial models and record results
# as often as possible.
set -e
cd "$(dirname "$0")/../.."

# A check that cannot run must not pass as one that did: under CI (CI=true)
# it fails; elsewhere it is skipped and says so.
cannot_run() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: ThreadSanitizer check cannot run under CI: $*"
        exit 1
    fi
    echo "SKIPPED: ThreadSanitizer check (not under CI; with CI=true this fails): $*"
    exit 0
}

sh scripts/install-deps.sh clang libclang-rt-14-dev libomp-dev libblas-dev liblapack-dev \
    cmake make || cannot_run "clang, its sanitizer runtimes and LLVM's OpenMP cannot be installed"
build=build-tsan
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIVO_BLAS=reference -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kivossm >/dev/null
work=$(mktemp -d /tmp/kivossm-tsan.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$(pwd)/tests/tsan/suppressions.txt"

# --- the deliberate race, with the compiler and flags of the build above ----
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# the flags are lists of words, so they are left unquoted
"$(cache CMAKE_CXX_COMPILER)" $(cache CMAKE_CXX_FLAGS) $(cache CMAKE_CXX_FLAGS_RELWITHDEBINFO) \
    $(cache OpenMP_CXX_FLAGS) tests/tsan/race_probe.cpp -o "$work/race_probe"
probe_status=0
"$work/race_probe" >/dev/null 2>"$work/probe.txt" || probe_status=$?
if grep -q "FATAL: ThreadSanitizer" "$work/probe.txt"; then
    head -5 "$work/probe.txt"
    cannot_run "ThreadSanitizer does not start on this machine"
fi
if [ "$probe_status" -ne 66 ] || ! grep -q "WARNING: ThreadSanitizer: data race" "$work/probe.txt" ||
    ! grep -q "race_probe.cpp" "$work/probe.txt"; then
    echo "ThreadSanitizer: the deliberate race of tests/tsan/race_probe.cpp was not reported" \
        "(status $probe_status): a clean run of the thread mode would prove nothing. FAILED"
    head -40 "$work/probe.txt"
    exit 1
fi
if ! nm "$build/kivossm" | grep -q " __tsan_init$"; then
    echo "ThreadSanitizer: $build/kivossm carries no ThreadSanitizer runtime. FAILED"
    exit 1
fi
echo "ThreadSanitizer: reports the deliberate race of tests/tsan/race_probe.cpp"

# --- the thread mode --------------------------------------------------------
data=$(pwd)/tests/data/modes_small.txt
status=0
for loops in 100 2; do
    if ! (cd "$work" && "$OLDPWD/$build/kivossm" --threads 8 -n 20 -l $loops -d 1,2 -s 3 -L 2 \
            "$data" >/dev/null 2>"$work/log.txt"); then
        echo "ThreadSanitizer: thread mode with -l $loops FAILED"
        grep -A30 "WARNING: ThreadSanitizer" "$work/log.txt" | head -80
        status=1
    fi
done
[ $status -eq 0 ] && echo "ThreadSanitizer: thread mode with 8 threads PASSED (no data race)"
exit $status
