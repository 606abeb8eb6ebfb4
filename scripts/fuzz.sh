#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-fuzz"
seconds="${1:-60}"
shift || true

"$top/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$top"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/sanitizers/ubsan.supp"
# Leaks that outside libraries keep until exit (Qt's, fontconfig's) are the
# tests' known ones.
export LSAN_OPTIONS="suppressions=$top/sanitizers/lsan.supp"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t (${seconds}s)"
  # One input may take 25 s at most (libFuzzer's own default is 1,200 s, which
  # no run here ever reaches): the slowest inputs of every target take well
  # under a second on a loaded processor under the sanitizers, so an input
  # that takes 25 s hangs, and is reported as a time-out with its input kept.
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=25 "$corpus" \
    "$top/fuzz/corpus/$t"
done
