#!/usr/bin/env bash
# Checks that every program the tests, test peers, benchmarks and scripts
# start is installed, from the list in deps/tools.txt, and that the package
# of each is listed in deps/debian-packages.txt (so that
# scripts/install-deps.sh brings it to a fresh machine). Prints each missing
# program with its package and fails; prints one line when all are present.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
tools="$top/deps/tools.txt"
packages="$top/deps/debian-packages.txt"

listed=" "
while read -r pkg; do
  pkg="${pkg%%#*}"; pkg="${pkg//[[:space:]]/}"
  [ -n "$pkg" ] && listed+="$pkg "
done < "$packages"

# cupsd and the like live in sbin, which a user's PATH may lack.
search="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
failed=0
count=0
while read -r program pkg rest; do
  program="${program%%#*}"
  [ -n "$program" ] || continue
  count=$((count + 1))
  if [ -z "$pkg" ] || [ -n "$rest" ]; then
    echo "check-tools: deps/tools.txt: \"$program\" needs exactly one package" >&2
    failed=1
    continue
  fi
  case "$listed" in
    *" $pkg "*) ;;
    *) echo "check-tools: $program comes from package $pkg, which deps/debian-packages.txt does not list" >&2
       failed=1 ;;
  esac
  if ! PATH="$search" command -v "$program" >/dev/null 2>&1; then
    echo "check-tools: $program is not installed: install Debian package $pkg (scripts/install-deps.sh)" >&2
    failed=1
  fi
done < "$tools"

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "check-tools: all $count programs present"
