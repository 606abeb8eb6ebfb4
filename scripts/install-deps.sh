#!/usr/bin/env bash
# Installs the Debian packages listed in deps/debian-packages.txt that are not
# installed yet. Runs as root; does nothing when everything is present.
#
# The package tool's own output (a fresh machine: about 1,800 lines) goes to
# build-logs/install-deps.log in the tree; the run prints one line a step, and
# the log's end when a step fails.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
list="$top/deps/debian-packages.txt"

missing=()
while read -r pkg; do
  pkg="${pkg%%#*}"; pkg="${pkg//[[:space:]]/}"
  [ -n "$pkg" ] || continue
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done < "$list"

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: ${#missing[@]} package(s) missing: ${missing[*]}" >&2
  echo "install-deps: must run as root to install packages" >&2
  exit 1
fi
mkdir -p "$top/build-logs"
log="$top/build-logs/install-deps.log"
: >"$log"

# Runs one step with its output in the log; on failure shows the log's end.
step() {
  local what="$1"; shift
  echo "install-deps: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: failed: $what; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

export DEBIAN_FRONTEND=noninteractive
step "updating the package lists" apt-get update -q
step "installing ${#missing[@]} package(s) (full output: $log)" \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
