# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the install tests check alike against what they installed: the demo Manager, the client
# and the two consumers of examples/. Sourced; the test sets source (the source tree), work (its
# scratch folder) and fail, and the checks set and use manager_pid and address.

# start_demo_manager COMMAND...: the demo Manager that COMMAND runs, on a free port of loopback.
start_demo_manager() {
  "$@" --listen 127.0.0.1:0 >"$work/manager.out" 2>"$work/manager.log" &
  manager_pid=$!
  local port=
  for _ in $(seq 200); do
    port=$(head -n 1 "$work/manager.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$manager_pid" 2>/dev/null || { cat "$work/manager.log" >&2; fail "demo Manager died"; }
    sleep 0.05
  done
  [ -n "$port" ] || fail "the demo Manager printed no port"
  address=127.0.0.1:$port
}

stop_demo_manager() {
  if [ -n "${manager_pid:-}" ]; then
    kill -TERM "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  manager_pid=
}

# client_status COMMAND...: the client that COMMAND runs asks the demo Manager for its status.
client_status() {
  "$@" status "$address" >"$work/cli.xml" || fail "the installed quorix status failed"
  grep -q '<quorixreply>' "$work/cli.xml" || fail "the installed quorix printed no reply"
}

# pkgconfig_consumer BUILD_WITH RUN_WITH [MAKE_SETTING...]: examples/consumer-pkgconfig built
# and run with the command words of the arrays named BUILD_WITH and RUN_WITH (an environment).
pkgconfig_consumer() {
  local -n build_with=$1 run_with=$2
  shift 2
  cp -r "$source/examples/consumer-pkgconfig" "$work/pc"
  "${build_with[@]}" make -s -C "$work/pc" "$@" >"$work/pc.log" 2>&1 ||
    { cat "$work/pc.log" >&2; fail "pkg-config consumer build"; }
  "${run_with[@]}" "$work/pc/status" "$address" "$work/pc.xml" >/dev/null ||
    fail "pkg-config consumer run"
  grep -q '<status>' "$work/pc.xml" || fail "pkg-config consumer got no status reply"
}

# cmake_consumer WITH QUORIX_DIR [CONFIGURE_SETTING...]: examples/consumer-cmake configured, built
# and run with the command words of the array named WITH; find_package must find QUORIX_DIR.
cmake_consumer() {
  local -n with=$1
  local expected=$2
  shift 2
  "${with[@]}" cmake -S "$source/examples/consumer-cmake" -B "$work/cm" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log" >&2; fail "find_package consumer configure"; }
  grep -q "Quorix_DIR:PATH=$expected" "$work/cm/CMakeCache.txt" ||
    fail "find_package found another Quorix: $(grep Quorix_DIR "$work/cm/CMakeCache.txt")"
  "${with[@]}" cmake --build "$work/cm" >>"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log" >&2; fail "find_package consumer build"; }
  "${with[@]}" "$work/cm/echo" "$address" "$work/cm.xml" >/dev/null ||
    fail "find_package consumer run"
  grep -q '<greeting>found with find_package</greeting>' "$work/cm.xml" ||
    fail "find_package consumer got no echo"
}
