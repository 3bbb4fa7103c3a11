#!/usr/bin/env bash
# The whole Windows service under Wine in network namespaces, against a
# Linux instance: `brenskal-tunnel.exe start tunnel.conf` prints OK, the
# service reaches RUNNING through Wine's service manager, ping and a TCP
# transfer with a matching checksum cross the tunnel, the recorded netsh and
# route command lines are the expected ones in order, `stop` prints OK,
# `status` prints STOPPED, the route deletions were recorded and debug.log
# holds the service's lines in order. A configuration the device rejects
# (Jc = 0) ends the service with exit code 1 and `start` fails with "service
# stopped unexpectedly".
#
#   bash tests/e2e/windows_tunnel_wine.sh [BUILD_DIR]
#
# Needs the stand-in wintun.dll built from this tree (it serves the adapter
# from a Linux TUN device named after the adapter) beside the executable in
# the Windows build folder; without it the script skips and says so. Wine
# runs services as the user and does not enforce administrator-only access:
# those checks are not made here. Exits 0 / 77 / 1.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
. "$E2E_DIR/lib_netns.sh"

build="${1:-${BT_WINDOWS_BUILD:-$ROOT/build/windows}}"
linux="${BT_LINUX_BUILD:-$ROOT/build/linux}/brenskal-tunnel"
for f in brenskal-tunnel.exe bt_standin.exe; do
  [ -f "$build/$f" ] || { echo "skip: no $build/$f (Windows build)"; exit 77; }
done
if [ ! -f "$build/wintun.dll" ]; then
  echo "skip: the stand-in wintun.dll is not built (no $build/wintun.dll); the adapter cannot exist under Wine without it"
  exit 77
fi
[ -x "$linux" ] || { echo "skip: no Linux binary at $linux for the far end"; exit 77; }
command -v wine >/dev/null || { echo "skip: wine is not installed"; exit 77; }
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }

export WINEPREFIX="${BT_WINE_PREFIX:-$ROOT/build/wineprefix}" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=d;winedbg.exe=d"
W="$(mktemp -d /tmp/bt-wintun.XXXXXX)"
APP="$W/app"; B="$W/b"
failures=0
cleanup() {
  local rc=$?
  trap - EXIT
  ip netns exec "$BT_NS_A" sh -c "cd '$APP' && timeout -k 5 60 wine ./brenskal-tunnel.exe stop" >/dev/null 2>&1
  timeout -k 5 60 wineserver -k >/dev/null 2>&1
  [ "${PLACED:-0}" = 1 ] && rm -f "$SYS32/route.exe" "$SYS32/bt_standin.cfg"
  bt_netns_teardown
  if [ "$failures" -gt 0 ] || [ "$rc" -ne 0 ]; then
    for f in "$APP/debug.log" "$B/debug.log"; do
      [ -s "$f" ] && { echo "--- last lines of $f"; tail -n 40 "$f" | tr -d '\r' | bt_hide_keys; }
    done
  fi
  rm -rf "$W"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "== $* (${SECONDS}s)"; }

# Wine's server and service manager must start inside namespace A, so that
# the service's sockets and adapter are there.
timeout -k 10 60 wineserver -k >/dev/null 2>&1
bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
mkdir -p "$APP" "$W/calls" "$B"
cp "$build/brenskal-tunnel.exe" "$build/wintun.dll" "$APP/"
cp "$build/bt_standin.exe" "$APP/netsh.exe"
cp "$build/bt_standin.exe" "$APP/route.exe"
winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# The service gets its environment from Wine's service manager: the
# stand-ins find their log through bt_standin.cfg; route.exe goes where cmd
# finds it (the prefix's system folder, which has none of its own).
printf '%s\r\n' "$(winpath "$W/calls/calls.log")" >"$APP/bt_standin.cfg"
SYS32="$WINEPREFIX/drive_c/windows/system32"
[ -e "$SYS32/route.exe" ] && { echo "skip: the prefix already has a route.exe"; exit 77; }
PLACED=1
cp "$build/bt_standin.exe" "$SYS32/route.exe" && cp "$APP/bt_standin.cfg" "$SYS32/bt_standin.cfg"
wa() {  # wa ARGS...: the controller in namespace A; output in $W/out, $W/err
  ip netns exec "$BT_NS_A" sh -c 'cd "$0" && exec timeout -k 5 120 wine ./brenskal-tunnel.exe "$@"' "$APP" "$@" \
    >"$W/out" 2>"$W/err"
  rc=$?
  sed -i 's/\r$//' "$W/out" "$W/err"
}

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
TUN_A=10.79.0.1; TUN_B=10.79.0.2
bt_write_config "$W/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:51821" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:51820" "$TUN_A/32"
sed 's/^Jc = .*/Jc = 0/' "$W/tunnel.conf" >"$W/rejected.conf"

step "far end"
bt_instance_start "$BT_NS_B" "$B" "$linux" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 20 || { echo "FAIL: the Linux end did not reach RUNNING"; exit 1; }

step "start under Wine's service manager"
wa start "$(winpath "$W/tunnel.conf")"
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = OK ] || fail "start: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
wa status; [ "$(cat "$W/out")" = RUNNING ] || fail "status: '$(cat "$W/out")'"
# netsh is a recording stand-in: the adapter's address is set here.
ip -n "$BT_NS_A" address add "$TUN_A/24" dev "$BT_ADAPTER" 2>/dev/null
ip -n "$BT_NS_A" link set "$BT_ADAPTER" up 2>/dev/null

step "traffic"
bt_ping_until "$BT_NS_A" "$TUN_B" 20 || fail "no ping through the tunnel"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$W/payload"
want="$(sha256sum <"$W/payload" | cut -d' ' -f1)"
ip netns exec "$BT_NS_B" perl "$BT_TOOL" tcp-recv "$TUN_B" 5201 60 >"$W/received" 2>/dev/null &
recv=$!
ip netns exec "$BT_NS_A" perl "$BT_TOOL" tcp-send "$TUN_B" 5201 60 <"$W/payload" || fail "TCP send"
wait "$recv" || fail "TCP receive"
[ "$want" = "$(sha256sum <"$W/received" | cut -d' ' -f1)" ] || fail "transfer corrupted"

step "stop"
wa stop; [ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = OK ] || fail "stop: $rc '$(cat "$W/out")'"
wa status; [ "$(cat "$W/out")" = STOPPED ] || fail "status after stop: '$(cat "$W/out")'"
want_calls="route [print] [0.0.0.0]
netsh [interface] [ip] [set] [address] [name=BrenSkalVPN] [source=static] [addr=$TUN_A] [mask=255.255.255.0]
route [add] [$BT_ADDR_B/32] [192.168.1.1] [metric] [1]
netsh [interface] [ip] [show] [interface]
route [add] [$TUN_B] [mask] [255.255.255.255] [$TUN_A] [metric] [5] [if] [17]
route [delete] [$TUN_B] [mask] [255.255.255.255]
route [delete] [$BT_ADDR_B/32]"
[ "$(tr -d '\r' <"$W/calls/calls.log")" = "$want_calls" ] || fail "recorded commands:
$(cat "$W/calls/calls.log")"
svc="$(tr -d '\r' <"$APP/debug.log" | cut -c21- | grep '^vpnService: ' | sed -n '1,/stopping/p')"
order="$(grep -oE 'vpnService: (config=|device UP|RUNNING|stopping)' <<<"$svc" | sed 's/=$//' | paste -sd, -)"
[ "$order" = "vpnService: config,vpnService: device UP,vpnService: RUNNING,vpnService: stopping" ] ||
  fail "service log order: $order"

step "a configuration the device rejects"
wa start "$(winpath "$W/rejected.conf")"
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: service stopped unexpectedly" ] || fail "rejected: $rc '$(cat "$W/err")'"
wa stop

if [ "$failures" -gt 0 ]; then echo "windows_tunnel_wine: $failures failure(s)"; exit 1; fi
echo "windows_tunnel_wine: ok"
