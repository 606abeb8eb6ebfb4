#!/usr/bin/env bash
# Builds the suite and saves a picture (PNG) of what it shows a person into a
# folder, for a look:
#   - each window and page of the GUI programs built so far (quorin: the
#     message boxes, server address, login, resource portal, SMS (known phone
#     and phone binding, each also counting down), dynamic token, hardware id,
#     terms of use, TOTP (code and binding, QR and manual views), password
#     change, user settings and password retrieval pages; fennig's windows,
#     boxes and menu beside a tray host (the file-transfer notice opened and
#     filled); kimbal's session bar with each of its pop dialog kinds, its
#     device and snapshot tables with their longest rows, its status dialog
#     with its counts, and its self-service page from the loopback VDC portal
#     (and its error panel); and
#     pelgrim's update, installation, error and key sign-in windows), shown
#     on a private X session (the tests' X harness: Xvfb, openbox, picom)
#     under a private root folder (MORVANE_ROOT, HOME);
#   - libqiro's renderer: one test picture per layout (NV12, planar 4:2:0,
#     4:4:4 through the pixel-buffer ring) drawn into a window of a private
#     Xvfb with GLX and read back from the window.
#
#   scripts/screens.sh [folder]      (default: screens/ in the build folder)
#   scripts/screens.sh --lang LANG [folder]
#                                    the four GUI programs' windows in the
#                                    interface language LANG (as lang_config.ini
#                                    names it, e.g. zh_CN; default folder:
#                                    screens-LANG/ in the build folder)
#
# MORVANE_SCREENS_BUILD names the build folder (default: build-screens/).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_SCREENS_BUILD:-$top/build-screens}"
lang=""
if [ "${1:-}" = "--lang" ]; then
  lang="${2:?--lang needs a language, e.g. zh_CN}"
  shift 2
fi
out="${1:-$build/screens${lang:+-$lang}}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target xsession_run quorin_screens fennig_screens kimbal_screens kimbal_web_screens qiro_screens pelgrim_screens \
  quorin_translation fennig_translation kimbal_translation pelgrim_translation

root="$(mktemp -d /tmp/morvane-screens.XXXXXX)"
trap 'rm -rf "$root"' EXIT
# What the X server, window manager and compositor write, apart from the
# picture tools' own lines.
xlog="$build/screens-x-session${lang:+-$lang}.log"
: >"$xlog"
mkdir -p "$out" "$root/home" "$root/runtime" "$root/var/log/morvane/hastor" "$root/etc/morvane/hastor"
chmod 0700 "$root/runtime"
# The interface language every program reads at start, with the compiled
# translations where the programs look for them.
printf '[Language]\nlang=%s\n' "${lang:-en_US}" >"$root/etc/morvane/hastor/lang_config.ini"
mkdir -p "$root/etc/morvane/hastor/i18n"
cp "$build"/i18n/*.qm "$root/etc/morvane/hastor/i18n/"

MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=xcb \
  "$build/tests/support/xsession_run" --log "$xlog" --size 1600x1000 -- "$build/quorin/quorin_screens" "$out"
MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_RUNTIME_DIR="$root/runtime" \
  "$build/tests/support/xsession_run" --log "$xlog" -- "$top/scripts/screens-fennig.sh" "$build" "$out"
MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=xcb \
  "$build/tests/support/xsession_run" --log "$xlog" -- "$build/kimbal/kimbal_screens" "$out"
# The web engine's sandbox refuses to run as root; only then is it off.
web_env=()
[ "$(id -u)" = 0 ] && web_env=(QTWEBENGINE_DISABLE_SANDBOX=1)
MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=xcb env "${web_env[@]}" \
  "$build/tests/support/xsession_run" --log "$xlog" --size 1600x1000 -- "$build/kimbal/kimbal_web_screens" "$out"
MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=xcb \
  "$build/tests/support/xsession_run" --log "$xlog" -- "$build/update/pelgrim/pelgrim_screens" "$out"
# The renderer's pictures hold no text: only with the default language.
[ -n "$lang" ] || "$build/session/qiro/qiro_screens" "$out"
echo "pictures are in $out"
