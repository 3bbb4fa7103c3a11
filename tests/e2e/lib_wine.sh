# Wine for the end-to-end tests: a prefix of the run's own, Wine's
# environment, and the checks and set-up the tunnel scripts share. Source
# this file (bash) after lib_netns.sh:
#
#   . tests/e2e/lib_wine.sh
#   bt_wine_tunnel_require "$WINDOWS_BUILD/brenskal-tunnel.exe" ...   # or exit 77
#   bt_wine_tunnel_setup "$WINDOWS_BUILD" "$PREFIX" "$W/wineboot.log"
#   "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" wine ./program.exe
#
# Making a prefix takes about a minute, so a finished one is kept in the
# Windows build folder (wine-e2e-template) and each run gets a copy of its
# own; the copy gets its own wineserver (and service manager), started by the
# first Wine process of the run.

# Wine's settings for the tests: no debug output, 64-bit, and no Mono, Gecko
# or debugger dialog to wait for. A script that runs Wine directly exports
# them (and unsets DISPLAY).
BT_WINE_VARS=(WINEDEBUG=-all WINEARCH=win64 "WINEDLLOVERRIDES=mscoree,mshtml=d;winedbg.exe=d")
# The same, without a display, as the start of a command (it also works after
# `ip netns exec NS`). The prefix comes after it:
#   "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" wine ./program.exe
BT_WINE_ENV=(env -u DISPLAY "${BT_WINE_VARS[@]}")

# bt_winpath PATH: the Windows form of a Linux path on Wine's Z: drive, the
# Linux root ("winepath -w" would start a wineserver, outside a namespace the
# run may want it in).
bt_winpath() { local p="$1"; printf 'Z:%s\n' "${p//\//\\}"; }

# bt_wine_stop PREFIX: ends the prefix's wineserver and every Wine process
# under it.
bt_wine_stop() {
  [ -d "$1" ] || return 0
  timeout 30 env WINEPREFIX="$1" wineserver -k >/dev/null 2>&1
}

# bt_wine_prefix_copy BUILD_DIR PREFIX LOG: makes the template once (its
# wineboot output goes to LOG and is shown when it fails), then copies it to
# PREFIX. Prints a FAIL line and returns 1 on failure.
bt_wine_prefix_copy() {
  local template="$1/wine-e2e-template" prefix="$2" log="$3"
  if [ ! -f "$template/system.reg" ]; then
    rm -rf "$template.new"
    if ! "${BT_WINE_ENV[@]}" WINEPREFIX="$template.new" timeout -k 10 600 wineboot -i >"$log" 2>&1; then
      cat "$log"; echo "FAIL: cannot make a Wine prefix"; return 1
    fi
    WINEPREFIX="$template.new" timeout 60 wineserver -w
    rm -rf "$template" && mv "$template.new" "$template"
  fi
  cp -a "$template" "$prefix" || { echo "FAIL: cannot copy the Wine prefix"; return 1; }
}

# bt_wine_tunnel_require FILE...: exits 77 (skip) unless every FILE is
# built, Wine is installed and namespaces and TUN devices can be made here;
# exits 1 when a tool the tunnel scripts use is missing.
bt_wine_tunnel_require() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || { echo "skip: $f is not built"; exit 77; }
  done
  command -v wine >/dev/null && command -v wineserver >/dev/null || { echo "skip: no Wine"; exit 77; }
  bt_tunnel_require perl openssl ping sha256sum
}

# bt_wine_tunnel_setup WINDOWS_BUILD PREFIX LOG: a prefix of the run's own
# (its wineserver is started in A by the first Wine process) and the two
# namespaces; exits 1 when either cannot be made.
bt_wine_tunnel_setup() {
  step "Wine prefix"
  bt_wine_prefix_copy "$1" "$2" "$3" || exit 1
  bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
}

# bt_wintun_bridge_start LINUX_BUILD IFACE PORT ADDRESS LOG: the bridge that
# carries the Windows adapter's packets (through the test wintun.dll on
# PORT) to a Linux interface IFACE in A, with ADDRESS on it as netsh would
# give the adapter on Windows. Sets BRIDGE_PID; exits 1 when it does not
# come up.
bt_wintun_bridge_start() {
  ip netns exec "$BT_NS_A" "$1/bt_wintun_bridge" "$2" "$3" >"$5" 2>&1 &
  BRIDGE_PID=$!
  bt_wait_for_line "$5" '^ready$' 10 || { echo "FAIL: the bridge did not start"; exit 1; }
  ip -n "$BT_NS_A" address add "$4" dev "$2" && ip -n "$BT_NS_A" link set "$2" up ||
    { echo "FAIL: cannot address $2"; exit 1; }
}

# bt_wineserver_in_ns PREFIX NS: true when the wineserver of PREFIX runs in
# network namespace NS (so every Windows process of the run does).
bt_wineserver_in_ns() {
  local p wspid=
  for p in $(pgrep wineserver); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then wspid=$p; fi
  done
  [ -n "$wspid" ] && [ "$(readlink "/proc/$wspid/ns/net")" = "$(ip netns exec "$2" readlink /proc/self/ns/net)" ]
}
