#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's install into /usr/local, as root on a machine that has no libquorix yet: right
# after cmake --install, with nothing set in the environment, a program built with pkg-config
# runs and finds the library, the installed client runs, and python3 imports the binding. The
# installed files are removed again afterwards.
#   system.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(readlink -f "$1")
source=$(readlink -f "$2")
prefix=/usr/local

skip() {
  echo "system install test: $*, skipped"
  exit 77
}
fail() {
  echo "system install test: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || skip "not root"
for tool in cc make pkg-config python3 ldconfig; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
# Never over a library that is there already (a package, another install).
if grep -q 'libquorix\.so' <<<"$(ldconfig -p)" || [ -n "$(find "$prefix/lib" -name 'libquorix.so*' 2>/dev/null)" ]; then
  skip "a libquorix is installed on this machine already"
fi

# shellcheck source=tests/install/consumers.sh
. "$(dirname "${BASH_SOURCE[0]}")/consumers.sh"
work=$(mktemp -d)
manager_pid=
installed=()
cleanup() {
  stop_demo_manager
  local f
  for f in "${installed[@]}"; do
    if [ -L "$f" ] || [ -f "$f" ]; then rm -f "$f"; fi
  done
  rm -rf "$prefix/lib/python3."*/dist-packages/quorix/__pycache__
  # The folders the install made, deepest first; those that were there before stay.
  if [ -f "$work/folders.before" ]; then
    find "$prefix" -type d | sort -r | while read -r f; do
      grep -qxF "$f" "$work/folders.before" || rmdir "$f" 2>/dev/null || true
    done
  fi
  ldconfig || true
  rm -rf "$work"
}
trap cleanup EXIT

find "$prefix" -type d >"$work/folders.before"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix failed"; }
mapfile -t installed < <(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log")
grep -q 'Running: ldconfig' "$work/install.log" || fail "cmake --install did not run ldconfig"

clean=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" TMPDIR="$work" LC_ALL=C.UTF-8)
start_demo_manager "${clean[@]}" quorix-demo-manager
client_status "${clean[@]}" quorix
pkgconfig_consumer clean clean

"${clean[@]}" python3 -c '
import sys, quorix
assert quorix.__file__.startswith("/usr/local/lib/python3."), quorix.__file__
with quorix.Client() as client:
    assert "<quorixreply>" in client.status(sys.argv[1])
' "$address" >"$work/python.log" 2>&1 || { cat "$work/python.log" >&2; fail "python3 and the binding"; }

echo "system install test: passed (${#installed[@]} files in $prefix, removed again)"
