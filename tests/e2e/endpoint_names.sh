#!/usr/bin/env bash
# A server found by its host name, end to end: the client's Endpoint is a
# name that a hosts file of this script's own gives (bind-mounted on
# /etc/hosts in the client's private mount namespace), the tunnel comes up
# through the address it names, then the server moves to another address
# and the hosts file follows, as dynamic DNS would: the client resolves the
# name again (its handshakes have gone stale), its endpoint and the
# server's host route follow, and traffic flows again. Also a name that
# does not resolve: the start fails naming it, and leaves nothing.
#
# The client routes everything into the tunnel (0.0.0.0/0) and reaches the
# server only through its default route (its own address is a /32), so
# without the host route to the server's new address the handshakes would
# go into the tunnel itself: a route that did not follow would show.
#
#   bash tests/e2e/endpoint_names.sh [BINARY | BUILD_DIR]
#
# Exits 0 when everything holds, 77 when it cannot run here (not root, no
# /dev/net/tun, no binary), 1 otherwise. Every wait is bounded; the
# namespaces go whatever happens.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-names.XXXXXX)"
A="$W/a"; B="$W/b"
cleanup() {
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$B/debug.log" "$A/out.log" "$B/out.log"
  rm -rf "$W"
}
bt_on_exit cleanup

NAME=server.bt-test.example
OLD=192.0.2.2
NEW=192.0.2.3
TUN_A=10.77.0.1; TUN_B=10.77.0.2

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
# The client's only way to the server is its default route.
ip -n "$BT_NS_A" address del "$BT_ADDR_A/$BT_LINK_PREFIX" dev bt-veth-a &&
  ip -n "$BT_NS_A" address add "$BT_ADDR_A/32" dev bt-veth-a &&
  ip -n "$BT_NS_A" route add default dev bt-veth-a ||
  { echo "FAIL: cannot set the client's routes"; exit 1; }

# The client's hosts file and resolver file, changed in place (a bind mount
# follows the file, not its name). No name server answers: a name not in
# the hosts file fails at once.
HOSTS="$W/hosts"
printf '127.0.0.1 localhost\n%s %s\n' "$OLD" "$NAME" >"$HOSTS"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$W/resolv.conf"

# The instance script of lib_netns.sh, with the two files mounted as well.
NAMES_RUN_SCRIPT="$BT_PRIVATE_STATE"' &&
  mkdir -p /var/run/wireguard &&
  mount --bind "$0" /var/run/wireguard &&
  mount --bind "$1" /etc/hosts &&
  mount --bind "$2" /etc/resolv.conf &&
  shift 2 && exec "$@"'
# start_client CONF: the client in namespace A, re-resolving every 300 ms
# (a handshake older than 1.35 s is stale).
start_client() {
  mkdir -p "$A/run" && chmod 0700 "$A/run"
  [ -x "$A/brenskal-tunnel" ] || cp "$target" "$A/brenskal-tunnel"
  cat "$A/debug.log" 2>/dev/null | wc -l >"$A/log.mark"
  (
    exec ip netns exec "$BT_NS_A" unshare --mount --propagation private \
      env BT_TEST_RESOLVE_PERIOD_MS=300 sh -c "$NAMES_RUN_SCRIPT" "$A/run" "$HOSTS" "$W/resolv.conf" \
      "$A/brenskal-tunnel" service "$1"
  ) >"$A/out.log" 2>&1 </dev/null &
  BT_LAST_PID=$!
  BT_NS_PIDS+=("$BT_LAST_PID")
  PID_A=$BT_LAST_PID
}
host_routes() { ip -n "$BT_NS_A" -4 route show | grep -E "^192\.0\.2\.[0-9]+ " || true; }

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
[ -n "$PRIV_A" ] && [ -n "$PUB_B" ] || { echo "FAIL: key generation"; exit 1; }
mkdir -p "$A" "$B"
bt_write_config "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "" "$NAME:51821" "0.0.0.0/0"
bt_write_config "$A/unknown.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "" "nowhere.bt-test.example:51821" "0.0.0.0/0"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "" "" "$TUN_A/32"

step "a name that does not resolve"
start_client "$A/unknown.conf"
bt_netns_wait_instance "$PID_A" 30 || fail "the client with an unknown name did not end"
[ "$BT_STOP_STATUS" = 1 ] || fail "the client with an unknown name ended with status $BT_STOP_STATUS"
bt_instance_log "$A" | grep -q 'vpnService: Endpoint: could not resolve "nowhere.bt-test.example": ' ||
  fail "no start error naming the name: $(bt_instance_log "$A" | tail -n 3)"
ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "adapter left behind"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "control socket left behind"

step "the tunnel comes up through the name"
bt_instance_start "$BT_NS_B" "$B" "$target" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 15 || { echo "FAIL: the server did not start"; exit 1; }
start_client "$A/tunnel.conf"
bt_instance_wait_running "$A" "$PID_A" 15 || { echo "FAIL: the client did not start"; exit 1; }
bt_instance_log "$A" | grep -qF "vpnService: Endpoint \"$NAME\" resolved to $OLD:51821" ||
  fail "no line of the name resolved"
bt_ping_until "$BT_NS_A" "$TUN_B" 20 || fail "no traffic through the tunnel"
[ "$(bt_get "$A" | bt_get_field endpoint)" = "$OLD:51821" ] || fail "the client's endpoint is not $OLD:51821"
[ "$(host_routes | wc -l)" = 1 ] && host_routes | grep -q "^$OLD dev bt-veth-a" ||
  fail "host routes: '$(host_routes)', want one to $OLD"

step "the server moves, the name follows, the tunnel comes back"
ip -n "$BT_NS_B" address del "$OLD/$BT_LINK_PREFIX" dev bt-veth-b &&
  ip -n "$BT_NS_B" address add "$NEW/$BT_LINK_PREFIX" dev bt-veth-b || fail "cannot move the server"
printf '127.0.0.1 localhost\n%s %s\n' "$NEW" "$NAME" >"$HOSTS"
bt_ping_until "$BT_NS_A" "$TUN_B" 60 || fail "no traffic through the tunnel after the move"
[ "$(bt_get "$A" | bt_get_field endpoint)" = "$NEW:51821" ] || fail "the client's endpoint is not $NEW:51821"
host_routes | grep -q "^$NEW dev bt-veth-a" || fail "no host route to $NEW: '$(host_routes)'"
host_routes | grep -q "^$OLD " && fail "the host route to $OLD is still there"
moved="$(bt_instance_log "$A" | grep -cF "vpnService: Endpoint \"$NAME\" moved from $OLD:51821 to $NEW:51821")"
[ "$moved" = 1 ] || fail "$moved lines of the move, want 1"

step "the stop leaves no host route"
bt_netns_stop_instance "$PID_A" || fail "the client did not stop"
[ "$BT_STOP_STATUS" = 0 ] || fail "the client's stop status is $BT_STOP_STATUS"
[ -z "$(host_routes)" ] || fail "host routes left: '$(host_routes)'"

bt_verdict endpoint_names
