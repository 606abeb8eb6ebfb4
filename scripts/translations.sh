#!/usr/bin/env bash
# The Chinese translations of the four GUI programs (Qt Linguist sources,
# compiled into the .qm files the programs load under "zh_CN").
#
#   scripts/translations.sh --update   extract the texts of the code into the
#                                      .ts files (new texts come in
#                                      unfinished, texts gone from the code
#                                      are dropped)
#   scripts/translations.sh [--check]  fail when a .ts file is not current
#                                      with its code, holds a text without
#                                      a translation, asks a question its
#                                      source does not, names a thing by
#                                      another term than its one Chinese
#                                      term, or breaks a line inside a
#                                      term (what CI runs)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:---check}"

# Each translation file with the sources of its program, and the shared Qt
# start-up (base/qtstart) for the programs whose words of a refused start
# come from there.
programs=(
  "quorin/i18n/quorin_ZH.ts quorin/src base/qtstart"
  "fennig/i18n/fennig_ZH.ts fennig/src base/qtstart"
  "kimbal/i18n/tupal_bar_ZH.ts kimbal/src base/qtstart"
  "update/pelgrim/i18n/pelgrim_ZH.ts update/pelgrim/src"
)

lupdate_bin="$(command -v lupdate || true)"
[ -x /usr/lib/qt5/bin/lupdate ] && lupdate_bin=/usr/lib/qt5/bin/lupdate
lrelease_bin="$(command -v lrelease || true)"
[ -x /usr/lib/qt5/bin/lrelease ] && lrelease_bin=/usr/lib/qt5/bin/lrelease
if [ -z "$lupdate_bin" ] || [ -z "$lrelease_bin" ]; then
  echo "translations: lupdate and lrelease are missing (qttools5-dev-tools)" >&2
  exit 1
fi

# lupdate of one program's source folders into the given .ts file; its
# report on stdout.
extract() {
  local ts="$1" src folders=()
  shift
  for src in "$@"; do
    folders+=("$top/$src")
  done
  "$lupdate_bin" -no-obsolete -locations none -source-language en_US -target-language zh_CN \
    "${folders[@]}" -ts "$ts" 2>&1
}

case "$mode" in
  --update)
    for entry in "${programs[@]}"; do
      read -r ts sources <<<"$entry"
      read -r -a folders <<<"$sources"
      extract "$top/$ts" "${folders[@]}"
    done
    ;;
  --check)
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    failed=0
    for entry in "${programs[@]}"; do
      read -r ts sources <<<"$entry"
      read -r -a folders <<<"$sources"
      copy="$work/$(basename "$ts")"
      cp "$top/$ts" "$copy"
      report="$(extract "$copy" "${folders[@]}")"
      # Warnings of the extraction (a tr() lupdate cannot place) are faults.
      if grep -v -E '^(Scanning directory|Updating|    Found|    Removed|    Kept|    Same-text)' \
          <<<"$report" | grep -q .; then
        echo "translations: $ts: lupdate reports:" >&2
        echo "$report" >&2
        failed=1
      fi
      if ! cmp -s "$top/$ts" "$copy"; then
        echo "translations: $ts is not current with $sources (run scripts/translations.sh --update):" >&2
        diff -u "$top/$ts" "$copy" | head -40 >&2 || true
        failed=1
      fi
      untranslated="$(grep -c 'type="unfinished"' "$copy" || true)"
      if [ "$untranslated" != 0 ]; then
        echo "translations: $ts: $untranslated text(s) without a translation:" >&2
        grep -B2 'type="unfinished"' "$copy" | grep '<source>' | head -40 >&2
        failed=1
      fi
      # lrelease's own count of texts it leaves out of the .qm file.
      if "$lrelease_bin" "$copy" -qm "$work/check.qm" 2>&1 | grep -E 'untranslated|unfinished' |
          grep -v -E '\(([0-9]+) finished and 0 unfinished\)' | grep -q .; then
        echo "translations: $ts: lrelease leaves texts untranslated" >&2
        failed=1
      fi
    done
    # What a translation says: a question only where the source asks one,
    # and one Chinese term for one thing in every Chinese text a program
    # shows (its translation and its Chinese pages).
    if ! python3 - "$top" <<'PY'
import glob, re, sys
import xml.etree.ElementTree as ET

top = sys.argv[1]
# (files, the English words of a thing, its one Chinese term, the terms it must not be called)
terms = [
    ("quorin/i18n/*.ts quorin/resources/html/*_ZH.html",
     r"verification code|word for verification|word verification", "验证码", ["校验码"]),
    ("quorin/i18n/*.ts quorin/resources/html/*_ZH.html", r"terms of use", "使用条款", ["用户协议"]),
    ("kimbal/i18n/*.ts", r"\b(reset|restart\w*|reboot)\b", "重启", ["重置"]),
]
# Words a line break never splits: a reader meets them whole.
whole = ["虚拟桌面", "验证码", "使用条款", "客户端", "服务器"]
faults = []
for path in sorted(glob.glob(top + "/*/i18n/*.ts") + glob.glob(top + "/*/*/i18n/*.ts")):
    name = path[len(top) + 1:]
    for message in ET.parse(path).getroot().iter("message"):
        source = message.findtext("source") or ""
        translation = message.findtext("translation") or ""
        if ("?" in translation or "？" in translation) and "?" not in source:
            faults.append(f"{name}: asks what the source does not: {source!r} -> {translation!r}")
        for word in whole:
            # The word with a line break or blank somewhere inside it.
            broken = r"(?:\s|<br\s*/?>)*".join(map(re.escape, word))
            for found in re.finditer(broken, translation):
                if found.group(0) != word:
                    faults.append(f"{name}: a line break splits {word}: {translation!r}")
for files, english, term, others in terms:
    for pattern in files.split():
        for path in sorted(glob.glob(top + "/" + pattern)):
            name = path[len(top) + 1:]
            if path.endswith(".html"):
                texts = [("", open(path, encoding="utf-8").read())]
            else:
                # A text the code matches in a peer's words, never shows,
                # says so to the translator and keeps the peer's term.
                texts = [(m.findtext("source") or "", m.findtext("translation") or "")
                         for m in ET.parse(path).getroot().iter("message")
                         if not (m.findtext("extracomment") or "").startswith("Not shown")]
            for source, text in texts:
                for other in others:
                    if other in text:
                        faults.append(f"{name}: {other} for what is called {term}: {text!r}")
                if source and re.search(english, source, re.I) and term not in text:
                    faults.append(f"{name}: {source!r} is called {term}: {text!r}")
for fault in faults:
    print("translations: " + fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
    then
      failed=1
    fi
    [ "$failed" = 0 ] && echo "translations: all texts of the four programs are translated"
    exit "$failed"
    ;;
  *)
    echo "usage: $0 [--check|--update]" >&2
    exit 2
    ;;
esac
