#!/usr/bin/env bash
# Checks the working rules of the README that a reader could otherwise only
# take on trust, and stops on the first kind of breach with every place of it:
#   - every C and C++ file the tree tracks is formatted as .clang-format says;
#   - each mechanism is written in its one file (the table below).
# Runs in scripts/test.sh before the build; cheap enough to run by hand.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

failed=0
command -v clang-format-14 >/dev/null ||
  { echo "check-rules: clang-format-14 is not installed (scripts/install-deps.sh)" >&2; exit 1; }

# Formatting. clang-format 14 is Debian 12's; another version formats a few
# constructs differently, so the check names the one it expects.
mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
# One clang-format run per batch of files, several at a time; each file that
# differs is named in a "file:line:col: error:" line.
mapfile -t unformatted < <(printf '%s\0' "${sources[@]}" |
  xargs -0 -n 64 -P "$(nproc)" clang-format-14 --dry-run -Werror 2>&1 |
  sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error:.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-rules: ${#unformatted[@]} file(s) differ from .clang-format (clang-format-14 -i FILE):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  failed=1
fi

# One file for each mechanism: "pattern|the only files that may hold it|why".
# The pattern is an extended regular expression matched against the tracked
# C and C++ sources; a file of the second field (a regular expression on the
# path) is allowed to hold it.
rules=(
)
for rule in "${rules[@]}"; do
  IFS='|' read -r pattern allowed why <<<"$rule"
  hits=$(git grep -nE "$pattern" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
         grep -vE "^($allowed):" || true)
  if [ -n "$hits" ]; then
    echo "check-rules: $why; found elsewhere:" >&2
    printf '%s\n' "$hits" | sed 's/^/  /' >&2
    failed=1
  fi
done

[ "$failed" = 0 ] || exit 1
echo "check-rules: ${#sources[@]} sources formatted; ${#rules[@]} one-place rules hold"
