#!/usr/bin/env bash
# Pictures of what the suite shows a person, as PNG files for a look:
#   - libqiro's renderer: one test picture per layout (NV12, planar 4:2:0,
#     4:4:4 through the pixel-buffer ring) drawn into a window of a private
#     Xvfb with GLX and read back from the window.
#
# Usage: scripts/screens.sh [FOLDER]   (default: screens/ in the build folder)
# Environment: MORVANE_SCREENS_BUILD names the build folder (default: build-screens/).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_SCREENS_BUILD:-$top/build-screens}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target qiro_screens

out="${1:-$build/screens}"
mkdir -p "$out"
"$build/session/qiro/qiro_screens" "$out"
