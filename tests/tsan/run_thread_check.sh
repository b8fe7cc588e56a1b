#!/bin/sh
# Runs the thread mode under ThreadSanitizer (clang, LLVM's OpenMP runtime
# with its ThreadSanitizer tool, reference BLAS) and fails on any data race.
# Two runs: ordinary EM runs, and very short ones that make the threads claim
# tasks, draw initial models and record results as often as possible.
set -e
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh clang libomp-dev libblas-dev liblapack-dev
build=build-tsan
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIVO_BLAS=reference -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kivossm >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$(pwd)/tests/data/modes_small.txt
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$(pwd)/tests/tsan/suppressions.txt"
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
