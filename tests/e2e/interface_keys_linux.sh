#!/usr/bin/env bash
# The interface keys for the host through the real program, started with
# `start` under the supervisor: MTU gives the adapter its MTU, Table puts
# the routes into the table named (or none with off), FwMark reaches the
# device (the control socket's `get` shows it), and the hooks run in file
# order with %i as the adapter's name: PreUp before the adapter exists,
# PostUp once it works, PreDown and PostDown around the stop. A failing
# PostUp ends the start with its reason and leaves no adapter, route or
# control socket (what PreUp did is its own); a file with hooks that others
# may write is refused before anything starts.
#
#   bash tests/e2e/interface_keys_linux.sh [BINARY | BUILD_DIR]
#
# Runs like service_control_linux.sh: namespaces of its own, /run/
# brenskal-tunnel and /var/run/wireguard bound to folders of this script,
# systemd's run-time folder hidden. Exits 0 when everything holds, 77 when
# it cannot run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-keys.XXXXXX)"
A="$W/a"; B="$W/b"; SUP="$W/sup"
cleanup() {
  if [ -f "$SUP/BrenSkalVPNTunnel.pid" ]; then
    read -r spid _ <"$SUP/BrenSkalVPNTunnel.pid" && kill -KILL "$spid" 2>/dev/null
  fi
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$B/debug.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
mkdir -p "$A/run" "$B" "$SUP" "$W/tmp"
chmod 0700 "$A/run"
chmod 0755 "$W"
cp "$target" "$A/brenskal-tunnel"
BIN="$A/brenskal-tunnel"

nothing_left() {
  ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "$1: adapter left behind"
  [ -e "$A/run/$BT_ADAPTER.sock" ] && fail "$1: control socket left behind"
  [ -z "$(ip -n "$BT_NS_A" route show table 1234 2>/dev/null)" ] || fail "$1: routes left in table 1234"
  ip -n "$BT_NS_A" -4 route show table all | grep -q "10.177.0.0/16" && fail "$1: a tunnel route left"
  [ -z "$(ls -A "$SUP")" ] || fail "$1: supervisor files left: $(ls -A "$SUP")"
}

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
TUN_A=10.77.0.1; TUN_B=10.77.0.2
bt_write_config "$W/base.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "" "$BT_ADDR_B:51821" "$TUN_B/32, 10.177.0.0/16"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "" "$BT_ADDR_A:51820" "$TUN_A/32"
HOOKS="$W/hooks.log"
# conf NAME LINES...: the base file with LINES added to its interface.
conf() {
  local name="$1"; shift
  { sed -n '1,/^\[Peer\]/{/^\[Peer\]/!p}' "$W/base.conf"; printf '%s\n' "$@"; echo "[Peer]"
    sed -n '/^\[Peer\]/,${/^\[Peer\]/!p}' "$W/base.conf"; } >"$A/$name.conf"
  chmod 0600 "$A/$name.conf"
}
conf keys "MTU = 1280" "Table = 1234" "FwMark = 0x1234" \
  "PreUp = echo pre %i >>$HOOKS" \
  "PreUp = ip link show %i >/dev/null 2>&1 && echo pre-sees-adapter >>$HOOKS || true" \
  "PostUp = echo post %i \$(cat /sys/class/net/%i/mtu) >>$HOOKS" \
  "PostUp = echo post2 >>$HOOKS" \
  "PreDown = echo predown %i >>$HOOKS" \
  "PostDown = echo postdown %i >>$HOOKS"
conf off "Table = off"
conf failing "PreUp = echo pre >>$HOOKS" "PostUp = echo post >>$HOOKS" "PostUp = echo no >&2; exit 7" \
  "PreDown = echo predown >>$HOOKS" "PostDown = echo postdown >>$HOOKS"

step "the far end runs in the foreground"
bt_instance_start "$BT_NS_B" "$B" "$target" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 20 || { echo "FAIL: B did not reach RUNNING"; exit 1; }

step "MTU, Table, FwMark and hooks"
bt_ctl start "$A/keys.conf"; bt_expect_out "start" 0 "OK"
ip -n "$BT_NS_A" link show "$BT_ADAPTER" | grep -q " mtu 1280 " ||
  fail "adapter MTU: $(ip -n "$BT_NS_A" link show "$BT_ADAPTER")"
routes="$(ip -n "$BT_NS_A" -4 route show table 1234)"
echo "$routes" | grep -q "^10.177.0.0/16 dev $BT_ADAPTER" || fail "no route in table 1234: '$routes'"
ip -n "$BT_NS_A" -4 route show | grep -q "10.177.0.0/16" && fail "a route in the main table with Table = 1234"
ip -n "$BT_NS_A" -4 route show | grep -q "$BT_ADDR_B " && fail "a host route to the server with Table = 1234"
[ "$(bt_get "$A" | bt_get_field fwmark)" = 4660 ] || fail "fwmark: $(bt_get "$A" | grep -v key)"
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "A cannot reach B through the tunnel"
bt_ctl stop; bt_expect_out "stop" 0 "OK"
want="pre BrenSkalVPN
post BrenSkalVPN 1280
post2
predown BrenSkalVPN
postdown BrenSkalVPN"
[ "$(cat "$HOOKS")" = "$want" ] || fail "hooks: '$(cat "$HOOKS")', want '$want'"
grep -q "hook: PostUp: echo post BrenSkalVPN" "$A/debug.log" || fail "no hook line in the log"
nothing_left "after stop"

step "Table = off: addresses, no routes"
bt_ctl start "$A/off.conf"; bt_expect_out "start off" 0 "OK"
ip -n "$BT_NS_A" -4 address show dev "$BT_ADAPTER" | grep -q "inet $TUN_A/24" || fail "no address with Table = off"
ip -n "$BT_NS_A" -4 route show table all | grep -q "10.177.0.0/16" && fail "a route with Table = off"
ip -n "$BT_NS_A" -4 route show | grep -q "$BT_ADDR_B " && fail "a host route to the server with Table = off"
bt_ctl stop; bt_expect_out "stop off" 0 "OK"

step "a failing PostUp undoes the start"
: >"$HOOKS"
bt_ctl start "$A/failing.conf"
[ "$rc" -eq 1 ] && grep -q "^ERROR: vpnService: hook error: PostUp command 2 failed: exit status 7" "$W/err" ||
  fail "failing PostUp: status $rc, stderr '$(cat "$W/err")'"
grep -q "hook: PostUp: | no" "$A/debug.log" || fail "the hook's output is not in the log"
[ "$(cat "$HOOKS")" = "$(printf 'pre\npost')" ] || fail "hooks of a failed start: '$(cat "$HOOKS")'"
bt_ctl stop; bt_expect_out "stop after the failed start" 0 "OK"
nothing_left "failing PostUp"

step "a file with hooks that others may write is refused"
chmod 0646 "$A/keys.conf"
bt_ctl start "$A/keys.conf"
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: $A/keys.conf has hooks (PreUp, PostUp, PreDown, PostDown), which run as root, but others than root may change it: $A/keys.conf is writable by every user" ] ||
  fail "writable file: status $rc, stderr '$(cat "$W/err")'"
chmod 0600 "$A/keys.conf"
chmod 0775 "$A"
bt_ctl start "$A/keys.conf"
[ "$rc" -eq 1 ] && grep -q "$A is writable by its group" "$W/err" || fail "writable folder: status $rc, stderr '$(cat "$W/err")'"
chmod 0755 "$A"
# The service checks the file too when it is run directly.
chmod 0664 "$A/keys.conf"
bt_ctl service "$A/keys.conf"
[ "$rc" -eq 1 ] || fail "service on a writable file: status $rc"
grep -q "vpnService: hooks refused: $A/keys.conf has hooks" "$A/debug.log" || fail "no refusal in the log"
nothing_left "refused"
grep -q "^pre " "$HOOKS" && fail "a hook of a refused file ran"

bt_verdict interface_keys_linux
