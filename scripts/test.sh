#!/bin/sh
# Installs what is missing, builds and runs the whole test suite.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make libopenblas-openmp-dev libgtest-dev
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=ON
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
# the grid-engine mode as an array job of a one-node Slurm cluster started here
bash tests/slurm/run_array_test.sh build-test/kivossm examples/example.txt
# the thread mode under ThreadSanitizer
sh tests/tsan/run_thread_check.sh
