#!/usr/bin/env bash
# Installs what is missing, builds the suite with its benchmarks (optimised,
# without tests) and runs each benchmark; they print their figures.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BENCH_BUILD:-$top/build-bench}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_BENCH=ON -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

"$build/bench/desktop_open_bench"
"$build/bench/plumet_decode_bench"
"$build/bench/plumet_update_bench"
