#!/usr/bin/env bash
# Two named tunnels side by side on one host, end to end: `start --name`
# registers each with the supervisor under a service name of its own, each
# gets its own adapter, control socket, supervisor files and log beside the
# one binary, `status NAME` and `stop NAME` act on that tunnel alone, and
# the other keeps passing traffic while one stops. A second instance of a
# running name is refused; the unnamed tunnel is untouched throughout; a
# name that cannot be an interface name is a usage error.
#
#   bash tests/e2e/named_tunnels_linux.sh [BINARY | BUILD_DIR]
#
# Both tunnels run in namespace A and share one view of the host: every
# controller run, and so every service it starts, has this script's folders
# bound on /run/brenskal-tunnel and /var/run/wireguard (systemd's run-time
# folder hidden, so the supervisor is used), which is how they would
# collide if their names did not keep them apart. Their far ends run in
# namespace B, named too. Exits 0 when everything holds, 77 when it cannot
# run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-named.XXXXXX)"
A="$W/a"; SUP="$W/sup"
cleanup() {
  # Supervised services still running belong to this script: end them.
  local f spid
  for f in "$SUP"/*.pid; do
    [ -f "$f" ] && read -r spid _ <"$f" && kill -KILL "$spid" 2>/dev/null
  done
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$A/debug-one.log" "$A/debug-two.log" "$W/b1/debug-far1.log" \
    "$W/b2/debug-far2.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
mkdir -p "$A/run" "$SUP" "$W/tmp"
chmod 0700 "$A/run"
cp "$target" "$A/brenskal-tunnel"
BIN="$A/brenskal-tunnel"

service_pid() { local p _; read -r p _ <"$SUP/BrenSkalVPNTunnel-$1.pid" 2>/dev/null && echo "$p"; }
alive() {
  local st
  st="$(sed -n 's/^.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null)"
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
# uapi_get NAME: the `get` reply on the named tunnel's control socket in A.
uapi_get() { printf 'get=1\n\n' | perl "$BT_TOOL" uapi "$A/run/$1.sock" 10; }
has_link() { ip -n "$1" link show "$2" >/dev/null 2>&1; }

# Tunnel one: A 10.81.0.1 port 51830 <-> far1 in B 10.81.0.2 port 51840;
# tunnel two: A 10.82.0.1 port 51831 <-> far2 in B 10.82.0.2 port 51841.
for n in 1 2; do
  { read -r priv_a; read -r pub_a; } < <(bt_keypair)
  { read -r priv_b; read -r pub_b; } < <(bt_keypair)
  psk="$(bt_psk)"
  mkdir -p "$W/b$n"
  bt_write_config "$A/t$n.conf" "$priv_a" "5183$((n - 1))" "10.8$n.0.1/24" "$pub_b" "$psk" "$BT_ADDR_B:5184$((n - 1))" \
    "10.8$n.0.2/32"
  bt_write_config "$W/b$n/far.conf" "$priv_b" "5184$((n - 1))" "10.8$n.0.2/24" "$pub_a" "$psk" \
    "$BT_ADDR_A:5183$((n - 1))" "10.8$n.0.1/32"
done

step "the far ends run in B, named"
for n in 1 2; do
  cp "$target" "$W/b$n/brenskal-tunnel"
  bt_netns_start_instance_rundir "$BT_NS_B" "$W/b$n/out.log" "$W/b$n/run" "$W/b$n/brenskal-tunnel" service \
    --name "far$n" "$W/b$n/far.conf"
  eval "PID_B$n=\$BT_LAST_PID"
done
for n in 1 2; do
  bt_wait_for_line "$W/b$n/debug-far$n.log" 'vpnService: RUNNING' 20 ||
    { echo "FAIL: far$n did not reach RUNNING: $(tail -n 5 "$W/b$n/debug-far$n.log" 2>&1)"; exit 1; }
  [ -S "$W/b$n/run/far$n.sock" ] || fail "far$n has no control socket of its name"
  has_link "$BT_NS_B" "far$n" || fail "far$n has no adapter of its name"
done

step "start two named tunnels"
bt_ctl start --name one "$A/t1.conf"; bt_expect_out "start one" 0 "OK"
bt_ctl start --name=two "$A/t2.conf"; bt_expect_out "start two" 0 "OK"
for name in one two; do
  bt_ctl status "$name"; bt_expect_out "status $name" 0 "RUNNING"
  [ -S "$A/run/$name.sock" ] || fail "$name: no control socket $name.sock"
  has_link "$BT_NS_A" "$name" || fail "$name: no adapter $name"
  spid="$(service_pid "$name")"
  [ -n "$spid" ] && alive "$spid" || fail "$name: no supervised process under BrenSkalVPNTunnel-$name"
  grep -q "vpnService: RUNNING" "$A/debug-$name.log" || fail "$name: no RUNNING line in debug-$name.log"
done
[ "$(service_pid one)" != "$(service_pid two)" ] || fail "both names share one process"
[ "$(uapi_get one | bt_get_field listen_port)" = 51830 ] || fail "one.sock is not tunnel one's"
[ "$(uapi_get two | bt_get_field listen_port)" = 51831 ] || fail "two.sock is not tunnel two's"

step "the unnamed tunnel is untouched"
bt_ctl status; bt_expect_out "status without a name" 0 "STOPPED"
[ -e "$SUP/BrenSkalVPNTunnel.pid" ] && fail "a service under the unnamed tunnel's name"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "the unnamed tunnel's socket appeared"
has_link "$BT_NS_A" "$BT_ADAPTER" && fail "the unnamed tunnel's adapter appeared"
grep -q "vpnService" "$A/debug.log" && fail "a service wrote to the unnamed tunnel's log"

step "traffic through both"
bt_ping_until "$BT_NS_A" 10.81.0.2 15 || fail "one cannot reach its far end"
bt_ping_until "$BT_NS_A" 10.82.0.2 15 || fail "two cannot reach its far end"

step "a second instance of a running name is refused"
bt_ctl service --name one "$A/t1.conf"
[ "$rc" -eq 1 ] || fail "the second instance of one ended with status $rc"
grep -qF "vpnService: UAPIListen error: another tunnel one is running (control socket /var/run/wireguard/one.sock answers)" \
  "$A/debug-one.log" || fail "the second instance did not say why: $(grep 'vpnService: UAPIListen' "$A/debug-one.log")"
bt_ctl status one; bt_expect_out "status one after the refused instance" 0 "RUNNING"
bt_ping_until "$BT_NS_A" 10.81.0.2 10 || fail "one stopped passing traffic after the refused instance"

step "stop one; two keeps running"
pid_one="$(service_pid one)"
bt_ctl stop one; bt_expect_out "stop one" 0 "OK"
bt_ctl status one; bt_expect_out "status one after its stop" 0 "STOPPED"
bt_ctl status two; bt_expect_out "status two after one's stop" 0 "RUNNING"
alive "$pid_one" && fail "one's process still runs"
[ -e "$A/run/one.sock" ] && fail "one's socket left behind"
has_link "$BT_NS_A" one && fail "one's adapter left behind"
ls "$SUP" | grep -q 'BrenSkalVPNTunnel-one\.' && fail "one's supervisor files left: $(ls "$SUP")"
[ -S "$A/run/two.sock" ] || fail "two's socket went with one"
bt_ping_until "$BT_NS_A" 10.82.0.2 10 || fail "two stopped passing traffic when one stopped"
ip netns exec "$BT_NS_A" ping -n -q -c1 -W1 10.81.0.2 >/dev/null 2>&1 && fail "one still carries traffic"
grep -q "vpnService: stopping" "$A/debug-two.log" && fail "two logged a stop"

step "start one again beside two, then stop two"
bt_ctl start --name one "$A/t1.conf"; bt_expect_out "start one again" 0 "OK"
pid_two="$(service_pid two)"
bt_ctl stop two; bt_expect_out "stop two" 0 "OK"
bt_ctl status two; bt_expect_out "status two after its stop" 0 "STOPPED"
bt_ctl status one; bt_expect_out "status one after two's stop" 0 "RUNNING"
alive "$pid_two" && fail "two's process still runs"
has_link "$BT_NS_A" two && fail "two's adapter left behind"
bt_ping_until "$BT_NS_A" 10.81.0.2 15 || fail "one stopped passing traffic when two stopped"
bt_ctl stop one; bt_expect_out "stop one at the end" 0 "OK"
[ -z "$(ls -A "$SUP" | grep -v '\.host$')" ] || fail "supervisor files left: $(ls -A "$SUP")"
[ -z "$(ls -A "$A/run")" ] || fail "sockets left: $(ls -A "$A/run")"
bt_ctl stop two; bt_expect_out "stop of a name not running" 0 "OK"

step "names that cannot be interface names"
for bad in "bad/name" "-x" "sixteen-chars-xx" ""; do
  bt_ctl start --name "$bad" "$A/t1.conf"
  [ "$rc" -eq 2 ] && grep -qF "ERROR: invalid tunnel name" "$W/err" && grep -qF "1 to 15 characters" "$W/err" ||
    fail "name '$bad': status $rc, stderr '$(cat "$W/err")'"
  [ -z "$(ls -A "$SUP")" ] || fail "name '$bad' registered something: $(ls -A "$SUP")"
done

step "the far ends stop alone"
for n in 1 2; do
  eval "pid=\$PID_B$n"
  bt_netns_stop_instance "$pid" || fail "far$n did not stop"
  [ "$BT_STOP_STATUS" = 0 ] || fail "far$n ended with status $BT_STOP_STATUS"
done

bt_verdict named_tunnels_linux
