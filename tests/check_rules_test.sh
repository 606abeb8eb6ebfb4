#!/usr/bin/env bash
# scripts/check-rules.sh against breaches planted one at a time in a small
# tree of its own, which holds the check itself, .clang-format and the files
# the rules allow (the tree's own WriteAll.h and SharedNames.h). The tree as
# it is passes, near misses included; each plant fails the check, and the
# check names the planted file.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

# Writes that are no rest of a buffer, a loop that only reads, and what is
# called Name but makes no name of the shared folders.
near_misses='#include <unistd.h>

#include <string>

void Whole(int fd, const std::string& buf, const char* head, char one) {
    (void)write(fd, buf.data(), buf.size());
    (void)write(fd, &buf[0], buf.size());
    (void)write(fd, &one, 1);
    (void)write(fd, head, buf.size() + 1);
}

void Reads(int fd, char* at, size_t left) {
    while (left > 0) {
        const ssize_t n = read(fd, at, left);
        at += n;
        left -= static_cast<size_t>(n);
    }
}

// Other things called Name, and names of the list taken as they are.
#include "Morvane/SharedNames.h"
struct Name {
    int type;
    const char* text;
};
const Name kTypes[] = {{1, "one"}};
std::string Name(const struct Name& of) {
    return of.text;
}
const morvane::shared::Name& Socket() {
    const morvane::shared::Name& socket = morvane::shared::kOstrelSocket;
    return socket;
}'

fresh_tree() {
  rm -rf "$tree"
  mkdir -p "$tree/scripts" "$tree/base/pathrule/Morvane" "$tree/app"
  cp "$top/scripts/check-rules.sh" "$tree/scripts/"
  cp "$top/.clang-format" "$tree/"
  cp "$top/base/pathrule/Morvane/WriteAll.h" "$top/base/pathrule/Morvane/SharedNames.h" \
     "$tree/base/pathrule/Morvane/"
  printf '%s\n' "$near_misses" >"$tree/app/near_misses.cpp"
  git -C "$tree" init -q
}

# Runs the check on the tree; its standard error in $work/said.
check() {
  clang-format-14 -i $(git -C "$tree" ls-files --others --modified '*.cpp' '*.h' |
                       sed "s|^|$tree/|")
  git -C "$tree" add -A
  "$tree/scripts/check-rules.sh" >/dev/null 2>"$work/said"
}

failures=0
fresh_tree
if ! check; then
  echo "FAIL: the tree without a plant fails:" >&2
  cat "$work/said" >&2
  failures=1
fi

# Each case: a name, the file planted (relative to the tree), and the text
# appended to it; the check must fail naming that file.
cases=(
  'a write from an offset'
  app/offset.cpp
  'void Rest(int fd, const char* p, size_t n, size_t size) { (void)write(fd, p + n, size - n); }'

  'a write from an offset of a container'
  app/data.cpp
  '#include <string>
void Rest(int fd, const std::string& buf, size_t n) {
    (void)write(fd, buf.data() + n, buf.size() - n);
}'

  'a write from an element past the first'
  app/element.cpp
  '#include <string>
void Rest(int fd, const std::string& buf, size_t done) {
    (void)write(fd, &buf[done], buf.size() - done);
}'

  'a write from a pointer the loop advances'
  app/advance.cpp
  '#include <unistd.h>
bool Everything(int fd, const char* at, size_t left) {
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n <= 0) {
            return false;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}'

  'a name of the shared folders made outside the list'
  app/stray_name.cpp
  '#include "Morvane/SharedNames.h"
constexpr morvane::shared::Name kStray{morvane::shared::Folder::kTmp, "stray", nullptr,
                                       morvane::shared::Holder::kUserFile};'

  'a name of the shared folders made outside the list, neither const nor static'
  app/plain_name.cpp
  '#include "Morvane/SharedNames.h"
namespace morvane {
namespace shared {
Name kStray{Folder::kTmp, "stray", nullptr, Holder::kUserFile};
}  // namespace shared
}  // namespace morvane'

  'a name of the shared folders built in place, unqualified'
  app/built_name.cpp
  '#include <string>

#include "Morvane/SharedNames.h"
namespace morvane {
namespace shared {
std::string Stray() {
    return Name{Folder::kTmp, "stray", nullptr, Holder::kUserFile}.With(0);
}
}  // namespace shared
}  // namespace morvane'

  'a name constant of the list left out of kAll'
  base/pathrule/Morvane/SharedNames.h
  'namespace morvane {
namespace shared {
constexpr Name kStray{Folder::kTmp, "stray", nullptr, Holder::kUserFile};
}  // namespace shared
}  // namespace morvane'
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  name=${cases[i]} file=${cases[i + 1]} text=${cases[i + 2]}
  fresh_tree
  printf '%s\n' "$text" >>"$tree/$file"
  if check; then
    echo "FAIL: $name ($file) passes the check" >&2
    failures=1
  elif ! grep -q "$file" "$work/said"; then
    echo "FAIL: $name: the check does not name $file:" >&2
    cat "$work/said" >&2
    failures=1
  else
    echo "ok: $name fails the check"
  fi
done
exit "$failures"
