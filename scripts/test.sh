#!/usr/bin/env bash
# Installs what is missing, builds the suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
#
#   scripts/test.sh [--plain-plugins]
#
# With --plain-plugins (or MORVANE_TEST_PLAIN_PLUGINS=1) it then also builds
# the tests of the libraries corvel loads (libqiro, libvorn, libzentak,
# libsorrel, libplumet, libvistrel, and the corvel test host) in a plain
# optimised build (RelWithDebInfo, no sanitizers) in build-plain/, or the
# folder named by MORVANE_PLAIN_BUILD, and runs them there: their threads and
# timings meet an optimised build as the installed plug-ins do.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Debian's own programs first: a machine may carry other builds of python3 or
# convert earlier on its PATH, and the tree is checked against Debian's.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
build="${MORVANE_TEST_BUILD:-$top/build-test}"
jobs="$(nproc)"
plain="${MORVANE_TEST_PLAIN_PLUGINS:-0}"
case "${1:-}" in
  "") ;;
  --plain-plugins) plain=1 ;;
  *) echo "usage: $0 [--plain-plugins]" >&2; exit 2 ;;
esac

"$top/scripts/install-deps.sh"
# A program the tests start that is missing fails here, by its package's
# name, rather than as a tool "not found" deep in some test's output.
"$top/scripts/check-tools.sh"
# The working rules of the README (formatting, one file for each mechanism)
# stop the run before the build, naming every breach.
"$top/scripts/check-rules.sh"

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
# Twice as many tests as cores: most of them spend much of their time waiting
# on a peer, a window or a child, and the suite is meant to hold under load.
(cd "$build" && ctest --output-on-failure --parallel "$((2 * jobs))" --timeout 300)

[ "$plain" = 1 ] || exit 0
plugin_tests=(zentak_tests vorn_tests vorn_sdt_options_tests qiro_tests qiro_gl_tests
              sorrel_tests plumet_tests vistrel_tests corvel_host_tests)
plain_build="${MORVANE_PLAIN_BUILD:-$top/build-plain}"
cmake -S "$top" -B "$plain_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=ON
cmake --build "$plain_build" --parallel "$jobs" --target "${plugin_tests[@]}"
labels="^($(IFS='|'; echo "${plugin_tests[*]}"))\$"
cd "$plain_build"
ctest --output-on-failure --parallel "$jobs" --timeout 300 -L "$labels"
