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
"$build/bench/conf_load_bench"
"$build/bench/vistrel_encode_bench"

# Records of libvorn beside OpenSSL's figure for the same cipher and size.
echo "== libvorn records of 65488 bytes (MB/s, and the ratio to openssl speed)"
"$build/bench/vorn_record_bench" 2 | while read -r cipher _ write _ read; do
  ref_k="$(openssl speed -seconds 2 -evp "$cipher" -bytes 65488 2>/dev/null | tail -n 1 | awk '{print $NF}')"
  awk -v c="$cipher" -v w="$write" -v r="$read" -v k="$ref_k" 'BEGIN {
    sub(/k$/, "", k); ref = k / 1000;
    printf "%-12s write %8.1f  read %8.1f  openssl %8.1f  ratio write %.2f read %.2f\n",
           c, w, r, ref, w / ref, r / ref }'
done
