#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the manual pages: groff and man render every page without a warning (a page that only
# names another with .so included), whatis can read every NAME line, every exported function
# has a page of its own name, and each page shows the function's prototype as the header
# declares it.
#   man_pages.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C.UTF-8 MANWIDTH=80
source=$(readlink -f "$1")
fail() {
  echo "man page test: $*" >&2
  exit 1
}
for tool in groff man lexgrog; do
  command -v "$tool" >/dev/null || { echo "man page test: no $tool, skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Section 3 lives in docs/man3, so that ".so man3/..." resolves from docs/ as it does from a
# man folder; the section 1 pages live next to their tools.
check_page() { # ROOT PAGE (PAGE relative to ROOT)
  local root=$1 page=$2
  (cd "$root" && groff -ww -z -man "$page") >"$work/out" 2>"$work/err" || true
  [ ! -s "$work/err" ] || fail "$page: groff: $(cat "$work/err")"
  (cd "$root" && man --warnings -E UTF-8 -l "$page") >"$work/out" 2>"$work/err" ||
    fail "$page: man -l failed: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "$page: man -l: $(cat "$work/err")"
  grep -q '^NAME' "$work/out" || fail "$page: no NAME section when rendered"
  (cd "$root" && lexgrog "$page") >"$work/whatis" 2>&1 || fail "$page: whatis: $(cat "$work/whatis")"
}

pages=0
for page in "$source"/docs/man3/*.3; do
  check_page "$source/docs" "man3/$(basename "$page")"
  pages=$((pages + 1))
done
for page in "$source"/tools/*/*.1; do
  check_page "$(dirname "$page")" "$(basename "$page")"
  pages=$((pages + 1))
done

# The header's declarations, one per line without the export macro ("int quorixX(char *path);").
grep -oE '(int |const char \*)quorix[A-Za-z]*\([^)]*\);' "$source/include/quorix.h" >"$work/prototypes"
[ "$(wc -l <"$work/prototypes")" -eq "$(wc -l <"$source/tests/exported_symbols.txt")" ] ||
  fail "the header's declarations and tests/exported_symbols.txt differ in number"
while read -r name; do
  page=man3/$name.3
  [ -f "$source/docs/$page" ] || fail "no page $page for $name"
  grep -q "\"$name - " <<<"$(cd "$source/docs" && lexgrog "$page")" ||
    fail "$page: $name is not in its NAME line"
  prototype=$(grep -E "[ *]$name\(" "$work/prototypes") || fail "$name is not declared in quorix.h"
  grep -qF "$prototype" <<<"$(cd "$source/docs" && man -l "$page" 2>/dev/null)" ||
    fail "$page does not show the prototype: $prototype"
done <"$source/tests/exported_symbols.txt"
echo "man page test: passed ($pages pages)"
