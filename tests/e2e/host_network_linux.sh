#!/usr/bin/env bash
# The service's changes to the host, end to end on Linux without systemd:
# a dual-stack address, a full tunnel (0.0.0.0/0, ::/0) whose server stays
# reachable through its host route, DNS servers without systemd-resolved
# (the resolver file, restored at stop), and the journal of host changes:
# after `kill -9` of the running service the next `stop`, and separately the
# next `start`, remove the routes and the resolver file the dead run left.
# Also a default route without a gateway (as PPP gives) and a start that
# fails on a route someone else holds, with everything undone. And an
# adapter set down and up while running gets its routes back.
#
#   bash tests/e2e/host_network_linux.sh [BINARY | BUILD_DIR]
#
# Every controller command runs in namespace A with a mount namespace of its
# own in which /run/brenskal-tunnel, /var/run/wireguard and /etc/resolv.conf
# are files of this script, and systemd's run-time folder is hidden (no
# systemd, no systemd-resolved), so the supervisor runs the service and the
# host's own files are never touched. Exits 0 when everything holds, 77 when
# it cannot run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-hostnet.XXXXXX)"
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
chmod 0755 "$SUP"
cp "$target" "$A/brenskal-tunnel"
BIN="$A/brenskal-tunnel"
RESOLV="$W/resolv.conf"
ORIGINAL=$'# the host\'s own\nnameserver 192.0.2.53\nsearch example.org\n'
printf '%s' "$ORIGINAL" >"$RESOLV"
cp "$RESOLV" "$W/resolv.orig"

CTL_SCRIPT='mkdir -p /run/brenskal-tunnel /var/run/wireguard &&
  mount --bind "$0" /run/brenskal-tunnel &&
  mount --bind "$1" /var/run/wireguard &&
  mount --bind "$2" /etc/resolv.conf &&
  { [ ! -d /run/systemd ] || mount -t tmpfs -o size=1m bt-hide /run/systemd; } &&
  shift 2 && exec "$@"'
ctl() {
  ip netns exec "$BT_NS_A" unshare --mount --propagation private \
    env TMPDIR="$W/tmp" sh -c "$CTL_SCRIPT" "$SUP" "$A/run" "$RESOLV" "$BIN" "$@" >"$W/out" 2>"$W/err"
  rc=$?
}
expect_ok() {  # expect_ok WHAT
  [ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = OK ] ||
    fail "$1: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")'"
}
service_pid() { local p _; read -r p _ <"$SUP/BrenSkalVPNTunnel.pid" 2>/dev/null && echo "$p"; }
routes_a() { ip -n "$BT_NS_A" -4 route show; ip -n "$BT_NS_A" -6 route show; }
# (grep reads the whole table: with pipefail, a writer cut short by grep -q
# would fail the pipeline.)
has_route() { grep -E "^$1( |$)" <<<"$(routes_a)" >/dev/null; }
# kill_service: kill -9, then wait until the process is gone.
kill_service() {
  local p i
  p="$(service_pid)"
  [ -n "$p" ] || { fail "no service process to kill"; return; }
  kill -KILL "$p"
  for ((i = 0; i < 100; i++)); do
    [ -e "/proc/$p" ] && [ "$(sed -n 's/^.*) \([A-Za-z]\).*/\1/p' "/proc/$p/stat" 2>/dev/null)" != Z ] || return 0
    sleep 0.1
  done
  fail "the service process $p did not die"
}
# expect_clean WHAT: no route, resolver file or journal of the tunnel left.
expect_clean() {
  local r
  for r in "0.0.0.0/1" "128.0.0.0/1" "::/1" "8000::/1" "$BT_ADDR_B"; do
    has_route "$r" && fail "$1: route $r left: $(routes_a | grep -E "^$r( |$)")"
  done
  cmp -s "$RESOLV" "$W/resolv.orig" || fail "$1: resolver file not restored: $(cat "$RESOLV")"
  [ -e "$SUP/BrenSkalVPN.host" ] && fail "$1: journal left: $(cat "$SUP/BrenSkalVPN.host")"
  grep resolv <<<"$(ls "$SUP")" >/dev/null && fail "$1: saved resolver files left: $(ls "$SUP")"
  return 0
}
# expect_running WHAT: the address of both families, the routes, the DNS
# server, and traffic through the tunnel (which needs the server's host
# route: the handshake would otherwise go into the tunnel itself).
expect_running() {
  local addrs
  addrs="$(ip -n "$BT_NS_A" address show dev "$BT_ADAPTER" 2>/dev/null)"
  grep -q "inet $TUN_A/24" <<<"$addrs" && grep -q "inet6 fd78::1/64" <<<"$addrs" ||
    fail "$1: dual-stack address missing: $addrs"
  for r in "0.0.0.0/1" "128.0.0.0/1" "::/1" "8000::/1" "$BT_ADDR_B"; do
    has_route "$r" || fail "$1: route $r missing: $(routes_a)"
  done
  grep -qx "nameserver 10.78.0.53" "$RESOLV" && ! grep -q 192.0.2.53 "$RESOLV" ||
    fail "$1: resolver file: $(cat "$RESOLV")"
  bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "$1: no traffic through the tunnel"
}

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
TUN_A=10.78.0.1; TUN_B=10.78.0.2
bt_write_config "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24, fd78::1/64" "$PUB_B" "$PSK" "$BT_ADDR_B:51821" \
  "0.0.0.0/0, ::/0"
sed -i 's/^Address = .*/&\nDNS = 10.78.0.53/' "$A/tunnel.conf"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:51820" "$TUN_A/32"
ip -n "$BT_NS_A" route add default via "$BT_ADDR_B" || { echo "FAIL: default route in A"; exit 1; }

step "the far end runs in the foreground"
bt_instance_start "$BT_NS_B" "$B" "$target" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 20 || { echo "FAIL: B did not reach RUNNING"; exit 1; }

step "start: dual-stack address, full tunnel, DNS without systemd-resolved"
ctl start "$A/tunnel.conf"; expect_ok "start"
expect_running "start"
[ -e "$SUP/BrenSkalVPN.host" ] || fail "no journal while running"
has_route "$BT_ADDR_B via $BT_ADDR_B dev bt-veth-a" || fail "host route not through the gateway: $(routes_a)"

# The kernel drops the routes (and the IPv6 address) of a link that goes
# down; without them the full tunnel's traffic would leave by the default
# route in the clear.
step "the adapter down and up: its routes and addresses come back"
tunnel_routes_back() {
  local r
  for r in "0.0.0.0/1" "128.0.0.0/1" "::/1" "8000::/1"; do has_route "$r" || return 1; done
  grep -q "inet6 fd78::1/64" <<<"$(ip -n "$BT_NS_A" address show dev "$BT_ADAPTER")"
}
ip -n "$BT_NS_A" link set dev "$BT_ADAPTER" down && ip -n "$BT_NS_A" link set dev "$BT_ADAPTER" up ||
  fail "cannot set the adapter down and up"
for ((i = 0; i < 100; i++)); do tunnel_routes_back && break; sleep 0.1; done
tunnel_routes_back || fail "routes not back after the adapter's down and up: $(routes_a)"
grep -q "vpnService: the adapter is up again: putting back its addresses and routes" "$A/debug.log" ||
  fail "no restore line in the log"
expect_running "after the adapter's down and up"

step "stop restores everything"
ctl stop; expect_ok "stop"
expect_clean "after stop"
has_route "default via $BT_ADDR_B" || fail "the host's default route is gone"

step "kill -9, then stop"
ctl start "$A/tunnel.conf"; expect_ok "start before kill"
expect_running "before kill"
kill_service
# What the kernel does not clean by itself: the host route, the resolver file.
has_route "$BT_ADDR_B" || fail "the host route went with the process (nothing left to test)"
ctl stop; expect_ok "stop after kill"
expect_clean "stop after kill -9"
grep -q "hostJournal: undoing the host changes left by an earlier run" "$A/debug.log" ||
  fail "no replay line in the log"

step "kill -9, then start"
ctl start "$A/tunnel.conf"; expect_ok "start before the second kill"
kill_service
ctl start "$A/tunnel.conf"; expect_ok "start after kill"
expect_running "start after kill"
n="$(grep -cE "^$BT_ADDR_B " <<<"$(routes_a)")"
[ "$n" -eq 1 ] || fail "$n host routes to the server after the restart"
grep -q "^owner $(service_pid) " "$SUP/BrenSkalVPN.host" || fail "the journal is not the new run's"
ctl stop; expect_ok "stop after the restart"
expect_clean "stop after the restart"

step "a default route without a gateway (PPP)"
ip -n "$BT_NS_A" route replace default dev bt-veth-a || fail "cannot set a default route without gateway"
ctl start "$A/tunnel.conf"; expect_ok "start over PPP"
expect_running "PPP"
has_route "$BT_ADDR_B dev bt-veth-a" || fail "host route not through the device: $(routes_a)"
ctl stop; expect_ok "stop over PPP"
expect_clean "stop over PPP"
ip -n "$BT_NS_A" route replace default via "$BT_ADDR_B"

step "a route someone else holds fails the start, with everything undone"
ip -n "$BT_NS_A" route add 128.0.0.0/1 via "$BT_ADDR_B" || fail "cannot add the other route"
ctl start "$A/tunnel.conf"
[ "$rc" -eq 1 ] || fail "start with a route taken: status $rc, stdout '$(cat "$W/out")'"
grep -qF "vpnService: configureNetwork error: cannot add route 128.0.0.0/1 dev BrenSkalVPN: ip: exit status 2: RTNETLINK answers: File exists" "$A/debug.log" ||
  fail "no configureNetwork error line: $(grep configureNetwork "$A/debug.log" | tail -n 3)"
has_route "128.0.0.0/1 via $BT_ADDR_B" || fail "the other route was removed"
ip -n "$BT_NS_A" route del 128.0.0.0/1 via "$BT_ADDR_B"
expect_clean "failed start"
ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "adapter left after the failed start"
ctl status; [ "$(cat "$W/out")" = STOPPED ] || fail "status after the failed start: $(cat "$W/out")"
ctl stop

bt_verdict host_network_linux
