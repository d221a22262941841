#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, checks what landed where, builds the two consumers
# of examples/ against the installed files (one with pkg-config, one with find_package) and runs
# them, and the installed client, against the installed demo Manager.
#   run.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]   (EXTRA_FLAGS: compiler and linker flags for the
#                                                consumers, the sanitizers of a sanitized build)
set -euo pipefail
build=$1
source=$2
flags=${3:-}

# shellcheck source=tests/install/consumers.sh
. "$(dirname "${BASH_SOURCE[0]}")/consumers.sh"
work=$(mktemp -d)
manager_pid=
cleanup() {
  stop_demo_manager
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}

# What lands where.
pc=$(find "$prefix" -name quorix.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no quorix.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libquorix.so.1.0.0" "$prefix/include/quorix.h" "$prefix/bin/quorix" \
  "$prefix/bin/quorix-demo-manager" "$prefix/share/man/man1/quorix.1.gz" \
  "$prefix/share/man/man1/quorix-demo-manager.1.gz" "$prefix/share/man/man3/quorix.3.gz" \
  "$prefix/share/man/man3/quorixMemRequest.3.gz" "$prefix/share/bash-completion/completions/quorix" \
  "$prefix/share/doc/quorix/LICENSE" "$libdir/cmake/Quorix/QuorixConfig.cmake" \
  "$libdir/cmake/Quorix/QuorixConfigVersion.cmake" "$libdir/cmake/Quorix/QuorixTargets.cmake"; do
  [ -f "$f" ] || fail "missing ${f#"$prefix"/}"
done
# The binding goes where the python3 of a prefix other than /usr looks (Debian's under
# /usr/local).
python=$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
[ -f "$prefix/lib/$python/dist-packages/quorix/__init__.py" ] ||
  fail "the binding is not in lib/$python/dist-packages: $(find "$prefix" -name __init__.py)"
[ "$libdir" = "$prefix/lib/$(gcc -print-multiarch)" ] || fail "the library is not in lib/<multiarch>: $libdir"
[ "$(readlink "$libdir/libquorix.so.1")" = libquorix.so.1.0.0 ] || fail "libquorix.so.1 link"
[ "$(readlink "$libdir/libquorix.so")" = libquorix.so.1 ] || fail "libquorix.so link"
if command -v objdump >/dev/null; then
  grep -q 'SONAME *libquorix.so.1$' <<<"$(objdump -p "$libdir/libquorix.so.1.0.0")" || fail "SONAME"
fi
grep -qx "prefix=$prefix" "$pc" || fail "quorix.pc does not name the prefix: $(head -n 1 "$pc")"

# The installed demo Manager on a free port.
start_demo_manager "$prefix/bin/quorix-demo-manager"

# The installed client finds the installed library by itself.
client_status env -u LD_LIBRARY_PATH "$prefix/bin/quorix"

build_with=(env PKG_CONFIG_PATH="$libdir/pkgconfig")
run_with=(env LD_LIBRARY_PATH="$libdir")
pkgconfig_consumer build_with run_with CFLAGS="-O1 -Wall -Werror $flags" LDFLAGS="$flags"
as_is=()
cmake_consumer as_is "$libdir/cmake/Quorix" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags"

echo "install test: passed ($address)"
