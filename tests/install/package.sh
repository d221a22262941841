#!/usr/bin/env bash
# Builds the Debian package of the build with CPack and checks its control fields and contents.
#   package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}
command -v dpkg-deb >/dev/null || { echo "package test: no dpkg-deb, skipped"; exit 77; }

# The package's own configuration, with the build's install script run directly in place of
# CPack's preinstall step, which would first bring the whole build up to date while other
# tests run from it.
cat >"$work/install.cmake" <<END
set(CMAKE_INSTALL_PREFIX /usr)
include("$build/cmake_install.cmake")
END
cat >"$work/config.cmake" <<END
include("$build/CPackConfig.cmake")
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALL_SCRIPTS "$work/install.cmake")
END
cpack -G DEB --config "$work/config.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work" -maxdepth 1 -name 'quorix_*.deb' | head -n 1)
[ -n "$deb" ] || fail "no quorix_*.deb written"

[ "$(dpkg-deb -f "$deb" Package)" = quorix ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libxerces-c3.2' || fail "no dependency on libxerces-c3.2"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"

dpkg-deb -x "$deb" "$work/tree"
for f in usr/lib/libquorix.so.1.0.0 usr/include/quorix.h usr/lib/pkgconfig/quorix.pc \
  usr/lib/cmake/Quorix/QuorixConfig.cmake usr/bin/quorix usr/bin/quorix-demo-manager \
  usr/share/man/man1/quorix.1; do
  [ -e "$work/tree/$f" ] || fail "missing /$f"
done
[ -L "$work/tree/usr/lib/libquorix.so.1" ] || fail "no SONAME link"
grep -qx 'prefix=/usr' "$work/tree/usr/lib/pkgconfig/quorix.pc" || fail "quorix.pc prefix"
echo "package test: passed ($(basename "$deb"))"
