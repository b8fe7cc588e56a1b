#!/bin/sh
# Installs what is missing, builds and runs the whole test suite: the release
# build, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded run of each fuzz target (libFuzzer, clang) on its seed corpus.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make libblas-dev liblapack-dev libgtest-dev \
    clang libclang-rt-14-dev libomp-14-dev valgrind
jobs="$(nproc)"

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=ON
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

# Records are never released by design, so leak reports are off here (for the
# tests and the program runs they start); the fuzz targets check leaks.
export ASAN_OPTIONS=detect_leaks=0
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON \
    -DKIVO_TESTS=ON -DKIVO_BENCH=OFF
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON \
    -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF
cmake --build build-fuzz -j"$jobs"
sh scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-50}"

# the grid-engine mode as an array job of a one-node Slurm cluster started here
bash tests/slurm/run_array_test.sh build-test/kivossm examples/example.txt
# the thread mode under ThreadSanitizer
sh tests/tsan/run_thread_check.sh
