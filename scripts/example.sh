#!/bin/sh
# Installs what is missing, builds a release build and estimates the models
# of the bundled example data in the single mode (results in out/).
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make libblas-dev liblapack-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF
cmake --build build -j"$(nproc)"
mkdir -p out
./build/kivossm -d 2,3 -s 2 -n 20 -o out/example examples/example.txt
