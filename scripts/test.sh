#!/usr/bin/env bash
# Installs what is missing, builds the suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_TEST_BUILD:-$top/build-test}"
jobs="$(nproc)"

"$top/scripts/install-deps.sh"
# A program the tests start that is missing fails here, by its package's
# name, rather than as a tool "not found" deep in some test's output.
"$top/scripts/check-tools.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DMORVANE_SANITIZE=ON -DMORVANE_TESTS=ON
cmake --build "$build" --parallel "$jobs"

# The leak checker's own record of dynamically loaded modules' thread-local
# blocks can hold a bogus range with this C library (the GL drivers' modules
# show it), and scanning it crashes the checker after the tests passed. Left
# off, those blocks are still found through each thread's own TLS.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/sanitizers/ubsan.supp"
export LSAN_OPTIONS="suppressions=$top/sanitizers/lsan.supp"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 300
