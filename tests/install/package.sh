#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of the build with CPack, checks their control fields and contents
# and runs lintian on them, installs them, and runs against the installed files only: the tools
# with the demo Manager, the examples/ consumers (pkg-config and CMake), the Python binding, the
# manual pages and the bash completion. Then it removes them again.
#   package.sh BUILD_DIR SOURCE_DIR
# As root the packages are installed into this machine with dpkg -i and purged afterwards,
# unless one of them is installed already; otherwise they go into a scratch root, with
# dpkg --root as root and unpacked with dpkg-deb -x as anyone else. QUORIX_PACKAGE_TEST=scratch
# or =unpack chooses one of these two ways.
set -euo pipefail
build=$(readlink -f "$1")
source=$(readlink -f "$2")
packages=(libquorix1 libquorix-dev quorix-tools python3-quorix)

fail() {
  echo "package test: $*" >&2
  exit 1
}
for tool in cpack dpkg dpkg-deb dpkg-architecture dpkg-gensymbols lintian readelf cc make pkg-config python3 man; do
  command -v "$tool" >/dev/null || { echo "package test: no $tool, skipped"; exit 77; }
done

# shellcheck source=tests/install/consumers.sh
. "$(dirname "${BASH_SOURCE[0]}")/consumers.sh"
work=$(mktemp -d)
installed_here=0
manager_pid=
cleanup() {
  stop_demo_manager
  if [ "$installed_here" = 1 ]; then
    dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build -------------------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$upstream" ] && [ -n "$release" ] || fail "no package version in CPackConfig.cmake"
version=$upstream-$release
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch
declare -A deb
for p in "${packages[@]}"; do
  deb[$p]=$(find "$work/debs" -maxdepth 1 -name "${p}_${version}_*.deb" | head -n 1)
  [ -n "${deb[$p]}" ] || fail "no ${p}_${version}_*.deb written"
done
field() { dpkg-deb -f "${deb[$1]}" "$2"; }

# --- Control fields ----------------------------------------------------------------------------
exact="libquorix1 (= $version)"
grep -q 'libxerces-c3\.2' <<<"$(field libquorix1 Depends)" || fail "libquorix1 does not depend on Xerces-C"
grep -q 'libc-ares2' <<<"$(field libquorix1 Depends)" || fail "libquorix1 does not depend on c-ares"
grep -q 'zlib1g' <<<"$(field libquorix1 Depends)" || fail "libquorix1 does not depend on zlib"
grep -q 'libssl3' <<<"$(field libquorix1 Depends)" || fail "libquorix1 does not depend on OpenSSL"
for p in libquorix-dev quorix-tools python3-quorix; do
  grep -qF "$exact" <<<"$(field "$p" Depends)" || fail "$p does not depend on $exact"
done
grep -q 'python3' <<<"$(field python3-quorix Depends)" || fail "python3-quorix does not depend on python3"
[ "$(field python3-quorix Architecture)" = all ] || fail "python3-quorix is not Architecture: all"
[ "$(field libquorix1 Section)" = libs ] || fail "libquorix1 is not in section libs"
[ "$(field libquorix-dev Section)" = libdevel ] || fail "libquorix-dev is not in section libdevel"
for p in libquorix1 libquorix-dev; do
  [ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
for p in "${packages[@]}"; do
  [ "$(field "$p" Homepage)" = https://quorix.example.org/ ] || fail "$p has no Homepage"
  [ -z "$(field "$p" Conflicts)" ] || fail "$p conflicts where it should break: $(field "$p" Conflicts)"
done
for p in libquorix1 libquorix-dev quorix-tools; do
  [ "$(field "$p" Breaks)" = "quorix (<= 1.0.0)" ] && [ "$(field "$p" Replaces)" = "quorix (<= 1.0.0)" ] ||
    fail "$p does not break and replace the old quorix package"
done

dpkg-deb -e "${deb[libquorix1]}" "$work/control"
[ "$(cat "$work/control/shlibs")" = "libquorix 1 libquorix1 (>= $version)" ] ||
  fail "shlibs: $(cat "$work/control/shlibs")"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
[ ! -e "$work/control/postinst" ] && [ ! -e "$work/control/postrm" ] ||
  fail "libquorix1 has maintainer scripts (the ldconfig trigger does their work)"

# --- Contents: each file in its package, none in two ---------------------------------------------
for p in "${packages[@]}"; do
  mkdir -p "$work/tree/$p"
  dpkg-deb -x "${deb[$p]}" "$work/tree/$p"
  (cd "$work/tree/$p" && find . ! -type d | sed 's|^\.||') >"$work/$p.files"
done
expect() { # PACKAGE FILE...
  local p=$1
  shift
  for f in "$@"; do
    grep -qxF "$f" "$work/$p.files" || fail "$p lacks $f"
  done
}
expect libquorix1 "$lib/libquorix.so.$upstream" "$lib/libquorix.so.1" \
  /usr/share/doc/libquorix1/copyright /usr/share/doc/libquorix1/changelog.gz \
  /usr/share/doc/libquorix1/changelog.Debian.gz
expect libquorix-dev /usr/include/quorix.h "$lib/libquorix.so" "$lib/pkgconfig/quorix.pc" \
  "$lib/cmake/Quorix/QuorixConfig.cmake" "$lib/cmake/Quorix/QuorixTargets.cmake" \
  /usr/share/man/man3/quorix.3.gz /usr/share/man/man3/quorixMemRequest.3.gz \
  /usr/share/doc/libquorix-dev/copyright /usr/share/doc/libquorix-dev/examples/hello.c \
  /usr/share/doc/libquorix-dev/README.md.gz
expect quorix-tools /usr/bin/quorix /usr/bin/quorix-demo-manager /usr/share/man/man1/quorix.1.gz \
  /usr/share/man/man1/quorix-demo-manager.1.gz /usr/share/bash-completion/completions/quorix \
  /usr/share/doc/quorix-tools/copyright
expect python3-quorix /usr/lib/python3/dist-packages/quorix/__init__.py \
  /usr/share/doc/python3-quorix/copyright
grep -q "^$lib/libquorix" "$work/quorix-tools.files" "$work/python3-quorix.files" &&
  fail "the library is in a package other than libquorix1"
grep -v '\.so' "$work/libquorix1.files" | grep -qv '^/usr/share/doc/' &&
  fail "libquorix1 holds more than the library: $(grep -v '\.so' "$work/libquorix1.files")"
shared=$(cat "$work"/*.files | sort | uniq -d)
[ -z "$shared" ] || fail "files in two packages: $shared"
for f in "${packages[@]/#/$work/tree/}"; do
  [ "$(find "$f/usr/share/man" -type f ! -name '*.gz' 2>/dev/null)" = "" ] ||
    fail "uncompressed manual pages in ${f##*/}"
done
for tool in quorix quorix-demo-manager; do
  if grep -q 'R\(UN\)\?PATH' <<<"$(readelf -d "$work/tree/quorix-tools/usr/bin/$tool")"; then
    fail "/usr/bin/$tool carries a library search path"
  fi
done
grep -qx 'prefix=/usr' "$work/tree/libquorix-dev$lib/pkgconfig/quorix.pc" || fail "quorix.pc prefix"
grep -qx 'URL: https://quorix.example.org/' "$work/tree/libquorix-dev$lib/pkgconfig/quorix.pc" ||
  fail "quorix.pc names no URL"
changelog=$(zcat "$work/tree/libquorix1/usr/share/doc/libquorix1/changelog.Debian.gz" | head -n 1)
[[ $changelog == "quorix ($version) "* ]] ||
  fail "the Debian changelog's latest entry is not version $version: $changelog"
zcat "$work/tree/libquorix1/usr/share/doc/libquorix1/changelog.gz" | grep -qx "## $upstream" ||
  fail "the upstream changelog has no entry for $upstream"
# Hardened as Debian's own libraries are: bound at start-up, with fortified functions.
for elf in "$work/tree/libquorix1$lib/libquorix.so.$upstream" "$work/tree/quorix-tools/usr/bin/quorix"; do
  grep -q 'FLAGS.*BIND_NOW' <<<"$(readelf -d "$elf")" || fail "${elf##*/} is not bound now"
  grep -q '__[a-z_]*_chk' <<<"$(readelf -W --dyn-syms "$elf")" || fail "${elf##*/} has no fortified calls"
done

# The symbols file names exactly the functions the library exports.
mkdir -p "$work/gensym/debian"
printf 'Source: quorix\n\nPackage: libquorix1\nArchitecture: any\n' >"$work/gensym/debian/control"
cp "$work/control/symbols" "$work/gensym/debian/symbols"
(cd "$work/gensym" && dpkg-gensymbols -plibquorix1 -v"$version" -c4 -Idebian/symbols -Oout \
  -P"$work/tree/libquorix1") >"$work/gensym.log" 2>&1 ||
  { cat "$work/gensym.log" >&2; fail "the symbols file and the library's symbols differ"; }

# --- lintian, pedantic: nothing at all to say ----------------------------------------------------
lintian --no-cfg --pedantic "${deb[@]}" >"$work/lintian.log" 2>&1 || true
said=$(grep -v 'running with root privileges' "$work/lintian.log" || true)
[ -z "$said" ] || fail "lintian: $(printf '\n%s' "$said")"

# --- Install ----------------------------------------------------------------------------------
mode=scratch
[ "$(id -u)" = 0 ] || mode=unpack
[ "${QUORIX_PACKAGE_TEST:-}" = unpack ] && mode=unpack
if [ "$(id -u)" = 0 ] && [ -z "${QUORIX_PACKAGE_TEST:-}" ]; then
  mode=system
  for p in "${packages[@]}" quorix; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
      echo "package test: $p is installed already, so the packages go into a scratch root"
      mode=scratch
    fi
  done
fi
root=
if [ "$mode" = system ]; then
  # Another dpkg or apt may hold the lock for a while.
  for attempt in $(seq 30); do
    if dpkg -i "${deb[@]}" >"$work/dpkg.log" 2>&1; then
      installed_here=1
      break
    fi
    grep -qi 'lock' "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
    [ "$attempt" = 30 ] && { cat "$work/dpkg.log" >&2; fail "dpkg stayed locked"; }
    sleep 2
  done
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p not installed"
  done
elif [ "$mode" = scratch ]; then
  # A dpkg database that knows just the packages ours depend on, taken from this machine.
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/available"
  needed=$(for p in "${packages[@]}"; do field "$p" Depends; done | tr ',' '\n' |
    sed 's/ *(.*//; s/:any//; s/^ *//' | grep -v '^libquorix1$' | sort -u)
  for p in $needed; do
    dpkg-query -s "$p" >>"$root/var/lib/dpkg/status" || fail "$p, which the packages need, is missing"
    echo >>"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$p").list"
  done
  dpkg --root="$root" --force-script-chrootless --log="$work/dpkg-root.log" -i "${deb[@]}" \
    >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg --root -i failed"; }
else
  root=$work/root
  mkdir -p "$root"
  for p in "${packages[@]}"; do dpkg-deb -x "${deb[$p]}" "$root"; done
fi
echo "package test: installed ($mode${root:+ in $root})"

# --- Run against the installed files only ------------------------------------------------------
# A clean environment: nothing of the build or the source tree is in reach, and in a scratch root
# only the library folder of that root is added to the search path.
clean=(env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work" LC_ALL=C.UTF-8)
if [ -n "$root" ]; then
  clean+=(LD_LIBRARY_PATH="$root$lib" PYTHONPATH="$root/usr/lib/python3/dist-packages"
    PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root$lib/pkgconfig")
fi
cd "$work"

start_demo_manager "${clean[@]}" "$root/usr/bin/quorix-demo-manager"
client_status "${clean[@]}" "$root/usr/bin/quorix"
# (With /lib a link to /usr/lib, the loader may name the library by either folder.)
loaded=$("${clean[@]}" ldd "$root/usr/bin/quorix" | sed -n 's/^\s*libquorix\.so\.1 => \(\S*\).*/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$root$lib/libquorix.so.1")" ] ||
  fail "the installed quorix does not use the installed library: ${loaded:-none}"

pkgconfig_consumer clean clean CFLAGS="-O1 -Wall -Werror"

# The example of libquorix-dev builds as it is and runs.
"${clean[@]}" sh -c 'cc -Wall -Werror -o "$1/hello" "$2" $(pkg-config --cflags --libs quorix)' sh "$work" \
  "$root/usr/share/doc/libquorix-dev/examples/hello.c" >"$work/hello.log" 2>&1 ||
  { cat "$work/hello.log" >&2; fail "the example hello.c does not build"; }
"${clean[@]}" "$work/hello" >"$work/hello.out" || fail "the example hello.c does not run"

cmake_consumer clean "$root$lib/cmake/Quorix" ${root:+-DCMAKE_PREFIX_PATH="$root/usr"}

# The binding is the installed one, and finds the installed library by itself.
"${clean[@]}" python3 -c '
import sys, quorix
print(quorix.__file__)
with quorix.Client() as client:
    reply = client.status(sys.argv[1])
assert "<quorixreply>" in reply, reply
' "$address" >"$work/python.out" 2>&1 || { cat "$work/python.out" >&2; fail "the installed Python binding"; }
grep -qx "$root/usr/lib/python3/dist-packages/quorix/__init__.py" "$work/python.out" ||
  fail "python3 imported another quorix: $(head -n 1 "$work/python.out")"

# man finds the pages, the ones that name another page included. (A machine whose dpkg is told
# to leave manual pages out, as container images often are, has none to find.)
pages=(quorix quorixMemRequest quorixCleanup quorixFileRequestReplyRaw)
if [ ! -e "$root/usr/share/man/man3/quorix.3.gz" ] &&
  grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "package test: dpkg here leaves manual pages out, so man is not tried"
  pages=()
fi
for page in "${pages[@]}"; do
  "${clean[@]}" man ${root:+-M "$root/usr/share/man"} 3 "$page" >"$work/man.out" 2>&1 ||
    { cat "$work/man.out" >&2; fail "man 3 $page"; }
  grep -q "$page" "$work/man.out" || fail "man 3 $page shows another page"
done
if [ ${#pages[@]} -gt 0 ]; then
  "${clean[@]}" man ${root:+-M "$root/usr/share/man"} 1 quorix >/dev/null 2>&1 || fail "man 1 quorix"
fi

"${clean[@]}" bash --norc -c ". '$root/usr/share/bash-completion/completions/quorix'
  COMP_WORDS=(quorix st); COMP_CWORD=1; _quorix; [ \"\${COMPREPLY[*]}\" = status ]" ||
  fail "the installed bash completion"

# --- Remove ------------------------------------------------------------------------------------
if [ "$installed_here" = 1 ]; then
  stop_demo_manager
  dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
  installed_here=0
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
      fail "$p is still installed"
    fi
  done
  # Nothing is left behind, not even a folder of byte-compiled files.
  left=$(cat "$work"/*.files | while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done)
  [ -z "$left" ] || fail "left after the purge: $left"
  [ ! -e /usr/lib/python3/dist-packages/quorix ] ||
    fail "left after the purge: $(find /usr/lib/python3/dist-packages/quorix)"
fi
echo "package test: passed ($mode; $(cd "$work/debs" && ls ./*.deb | tr '\n' ' '))"
