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

# One file for each mechanism, three entries a rule: the pattern, an extended
# regular expression matched against the tracked C and C++ sources; the only
# files that may hold it, a regular expression on the path; and why. Tests,
# test peers, fuzz targets and benchmarks write wire texts and stand up
# listeners of their own on purpose.
test_code='tests/[^:]*|[^:]*/tests/[^:]*|fuzz/[^:]*|bench/[^:]*'
write_all='base/pathrule/Morvane/WriteAll\.h'
write_all_why='a whole buffer is written by torvin::WriteAll (Morvane/WriteAll.h without libtorvin)'
shared_names='base/pathrule/Morvane/SharedNames\.h'
rules=(
  # A JSON-RPC envelope: "jsonrpc" in a C string, written by a JSON writer,
  # or opening a raw string. Two programs keep request texts with the blanks
  # their receivers have always been sent, which no builder writes.
  '\\"jsonrpc\\"|(Key|Add|String)\("jsonrpc"|R"[^(]*\(\{ *"jsonrpc"'
  "base/garvo/[^:]*|kimbal/src/BarRequests\\.cpp|quorin/src/ClientController\\.cpp|$test_code"
  'JSON-RPC envelopes are written by libgarvo (JsonRpcRequestText, RpcAnswer)'
  # A socket accept (three arguments).
  '(^|[^>._a-zA-Z0-9])accept4?\([^,()]*,[^,()]*,'
  "base/torvin/Torvin/LocalSocket\\.cpp|$test_code"
  'connections are accepted by torvin::LocalListener'
  # A flock call. Root's cells in the shared folders are locked while in
  # use by the placement pellowd shares, which may not link libtorvin.
  '(^|[^>._a-zA-Z0-9])flock\([^,()]*,'
  "base/torvin/Torvin/FileLock\\.cpp|base/pathrule/Morvane/AsideCell\\.cpp|$test_code"
  'file locks are taken through torvin::FileLock'
  # A signal sent to a process or thread. The corvel plug-in libzentak, which
  # may not link libtorvin, signals only threads of its own process.
  '(^|[^>._a-zA-Z0-9])(kill|killpg|tgkill|tkill|sigqueue|pthread_kill|pthread_sigqueue|pidfd_send_signal)\(|(^|[^>._a-zA-Z0-9])raise\( *(SIG|sig)|SYS_(kill|tkill|tgkill|pidfd_send_signal|rt_sigqueueinfo|rt_tgsigqueueinfo)\b'
  "base/torvin/Torvin/ProcessSignal\\.(cpp|h)|base/torvin/Torvin/SignalWatcher\\.cpp|session/zentak/src/os_thread\\.cpp|session/zentak/include/zentak/os_thread\\.h|$test_code"
  'signals go through Torvin/ProcessSignal.h (EndBySignal in Torvin/SignalWatcher.h)'
  # A write of the rest of a buffer, as a loop that writes everything does:
  # from an offset (p + n, buf.data() + n) or an element past the first
  # (&buf[n]). A loop that advances the pointer it writes from is found below.
  '(^|[^>._a-zA-Z0-9])write\([^,]+, *([^,]*\+|& *[A-Za-z_][^,]*\[ *[^] 0])'
  "$write_all|$test_code"
  "$write_all_why"
  # A name of the shared folders spelt out rather than taken from their list.
  'paths::(Run|Tmp)\('
  "[^:]*/screens/[^:]*|$test_code"
  'names in /tmp and the run folder come from Morvane/SharedNames.h (paths::Shared)'
  # A name of the shared folders made outside their list: a constant or a
  # variable (const or not), or a Name built in place, qualified or not; the
  # list itself is checked below. Formatted, a Name built in place has no
  # blank before its brace, where the head of a struct of that name has one.
  'shared::Name( +[A-Za-z_][A-Za-z0-9_]*)? *[{(=]|(^|[^_a-zA-Z0-9])(constexpr|const|static) +Name +[A-Za-z_][A-Za-z0-9_]* *[{(=]|(^|[^_a-zA-Z0-9:])Name( +[A-Za-z_][A-Za-z0-9_]* *[{=]|\{)'
  "$shared_names"
  'names of the shared folders are written only in the list of Morvane/SharedNames.h'
)
for ((i = 0; i < ${#rules[@]}; i += 3)); do
  pattern=${rules[i]} allowed=${rules[i + 1]} why=${rules[i + 2]}
  hits=$(git grep -nE "$pattern" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
         grep -vE "^($allowed):" || true)
  if [ -n "$hits" ]; then
    echo "check-rules: $why; found elsewhere:" >&2
    printf '%s\n' "$hits" | sed 's/^/  /' >&2
    failed=1
  fi
done

# The loop that writes from a pointer it then advances (write(fd, at, left)
# ... at += n): a write whose buffer is a plain name, with that name moved on
# (+=, ++, = name +) within 20 lines of it.
mapfile -t written < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  grep -vE "^($write_all|$test_code)$" || true)
hits=$(printf '%s\0' "${written[@]}" | xargs -0 perl -e '
  for my $file (@ARGV) {
      open(my $in, "<", $file) or next;
      my @lines = <$in>;
      for my $i (0 .. $#lines) {
          next unless $lines[$i] =~
              /(?:^|[^>._a-zA-Z0-9])write\(\s*[^,]+,\s*(?:\([^()]*\)\s*|static_cast<[^>]*>\()?([A-Za-z_]\w*)\s*\)?\s*,/;
          my $name = $1;
          my ($from, $to) = ($i < 20 ? 0 : $i - 20, $i + 20 > $#lines ? $#lines : $i + 20);
          if (grep { /(?:^|[^.>\w])\Q$name\E\s*(?:\+=|\+\+|=\s*\Q$name\E\s*\+)|\+\+\s*\Q$name\E\b/ }
              @lines[$from .. $to]) {
              printf "%s:%d:%s", $file, $i + 1, $lines[$i];
          }
      }
  }')
if [ -n "$hits" ]; then
  echo "check-rules: $write_all_why; found elsewhere:" >&2
  printf '%s\n' "$hits" | sed 's/^/  /' >&2
  failed=1
fi

# Every name constant of the list is in kAll, which the tests of the shared
# names walk: a constant left out of it would escape them.
list=${shared_names//\\/}
listed=$(sed -n '/kAll\[\] *= *{/,/};/p' "$list")
missing=$(sed -nE 's/^ *constexpr +Name +([A-Za-z_][A-Za-z0-9_]*).*/\1/p' "$list" |
  while read -r name; do
    grep -qE "&$name\b" <<<"$listed" || echo "$list: $name"
  done)
if [ -n "$missing" ]; then
  echo "check-rules: every name of the shared folders is in kAll; left out:" >&2
  printf '%s\n' "$missing" | sed 's/^/  /' >&2
  failed=1
fi

[ "$failed" = 0 ] || exit 1
echo "check-rules: ${#sources[@]} sources formatted; $((${#rules[@]} / 3 + 2)) rules hold"
