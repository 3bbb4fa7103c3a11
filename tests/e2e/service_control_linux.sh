#!/usr/bin/env bash
# The service commands on Linux without systemd, end to end: `start` hands
# the tunnel to the supervisor (a detached `service` process, its pid file
# under /run/brenskal-tunnel), `status` follows it, traffic crosses the
# tunnel to a second instance, `stop` ends it with SIGTERM and the bounded
# waits. Also `start-stdin` (no temporary copy left), a configuration with
# an error (Jc out of range: refused before anything starts; tests/e2e/
# config_check.sh has more), failed starts with the service's reason on the
# console and nothing left behind (the listening port taken), SIGHUP
# stopping a foreground run, a second instance refused while the first
# keeps serving, what a run killed with SIGKILL leaves removed by the next
# `stop` or `start`, `status` for an unprivileged user with umask 077 and
# /proc mounted with hidepid=2, and the protected blobs (`dpapi-encrypt` piped
# into `dpapi-decrypt`, empty input, garbage).
#
#   bash tests/e2e/service_control_linux.sh [BINARY | BUILD_DIR]
#
# Every controller command runs in namespace A with a mount namespace of its
# own in which /run/brenskal-tunnel and /var/run/wireguard are folders of
# this script, and systemd's run-time folder is hidden, so the supervisor is
# used and nothing lands in the host's /run. Exits 0 when everything holds,
# 77 when it cannot run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-svc.XXXXXX)"
A="$W/a"; B="$W/b"; SUP="$W/sup"
cleanup() {
  # A supervised service still running belongs to this script: end it.
  if [ -f "$SUP/BrenSkalVPNTunnel.pid" ]; then
    read -r spid _ <"$SUP/BrenSkalVPNTunnel.pid" && kill -KILL "$spid" 2>/dev/null
  fi
  [ -n "${UDP_PID:-}" ] && kill "$UDP_PID" 2>/dev/null
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$B/debug.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
mkdir -p "$A/run" "$B" "$SUP" "$W/tmp" "$W/home"
chmod 0700 "$A/run"
cp "$target" "$A/brenskal-tunnel"
BIN="$A/brenskal-tunnel"

# Whether a process runs: a zombie (ended, not yet reaped by whatever
# adopted it) does not.
alive() {
  local st
  st="$(sed -n 's/^.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null)"
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
service_pid() { local p _; read -r p _ <"$SUP/BrenSkalVPNTunnel.pid" 2>/dev/null && echo "$p"; }

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
TUN_A=10.78.0.1; TUN_B=10.78.0.2
bt_write_config "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:51821" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:51820" "$TUN_A/32"
sed 's/^Jc = .*/Jc = 2000/' "$A/tunnel.conf" >"$A/rejected.conf"

step "the far end runs in the foreground"
bt_instance_start "$BT_NS_B" "$B" "$target" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 20 || { echo "FAIL: B did not reach RUNNING"; exit 1; }

step "status before anything"
bt_ctl status; bt_expect_out "status, nothing installed" 0 "STOPPED"

step "start"
bt_ctl start "$A/tunnel.conf"; bt_expect_out "start" 0 "OK"
bt_ctl status; bt_expect_out "status after start" 0 "RUNNING"
spid="$(service_pid)"
[ -n "$spid" ] && alive "$spid" || fail "no supervised service process"
[ "$(ps -o ppid= -p "$spid" | tr -d ' ')" != "$$" ] || fail "the service is still our child"
grep -q "vpnService: RUNNING" "$A/debug.log" || fail "no RUNNING line in the service's log"

step "traffic"
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "A cannot reach B through the tunnel"
bt_tcp_transfer "$BT_NS_A" "$BT_NS_B" "$TUN_B" 2 "$W"
handshake="$(bt_get "$A" | bt_get_field last_handshake_time_sec)"
[ -n "$handshake" ] && [ "$handshake" != 0 ] || fail "A's control socket shows no handshake"

step "start again replaces the running service"
bt_ctl start "$A/tunnel.conf"; bt_expect_out "second start" 0 "OK"
spid2="$(service_pid)"
[ -n "$spid2" ] && [ "$spid2" != "$spid" ] || fail "no new service process ($spid -> $spid2)"
alive "$spid" && fail "the first service process still runs"

step "stop"
bt_ctl stop; bt_expect_out "stop" 0 "OK"
bt_ctl status; bt_expect_out "status after stop" 0 "STOPPED"
alive "$spid2" && fail "the service process still runs after stop"
[ -e "$SUP/BrenSkalVPNTunnel.pid" ] && fail "pid file left behind"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "control socket left behind"
ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "adapter left behind"
grep -q "vpnService: stopping" "$A/debug.log" || fail "no stopping line"
bt_ctl stop; bt_expect_out "stop when not installed" 0 "OK"

step "start-stdin leaves no temporary copy"
bt_ctl start-stdin <"$A/tunnel.conf"; bt_expect_out "start-stdin" 0 "OK"
bt_ctl status; bt_expect_out "status after start-stdin" 0 "RUNNING"
ls "$W/tmp" | grep -q '^bsvpn_' && fail "temporary copy left: $(ls "$W/tmp")"
grep -q "vpnService: temp config deleted" "$A/debug.log" || fail "no temp config deleted line"
bt_ctl stop; bt_expect_out "stop after start-stdin" 0 "OK"

# failed_start WHAT LINE_PATTERN: the last controller run failed with the
# service's own line (grep -E) between the usual words and the log's path,
# and left nothing: no adapter, no control socket, no supervisor file.
failed_start() {
  [ "$rc" -eq 1 ] && [ "$(head -n 1 "$W/err")" = "ERROR: service stopped unexpectedly" ] ||
    fail "$1: status $rc, stderr '$(cat "$W/err")'"
  grep -qE "^ERROR: $2" "$W/err" || fail "$1: the service's reason is not on the console: '$(cat "$W/err")'"
  [ "$(tail -n 1 "$W/err")" = "ERROR: see the log: $A/debug.log" ] || fail "$1: no log path: '$(cat "$W/err")'"
  ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "$1: adapter left behind"
  [ -e "$A/run/$BT_ADAPTER.sock" ] && fail "$1: control socket left behind"
  [ -z "$(ls -A "$SUP")" ] || fail "$1: supervisor files left: $(ls -A "$SUP")"
}

step "a configuration with an error"
bt_ctl start "$A/rejected.conf"
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: $A/rejected.conf:5: Jc: 2000 is out of range (0-1024)" ] ||
  fail "rejected config: status $rc, stderr '$(cat "$W/err")'"
[ -e "$SUP/BrenSkalVPNTunnel.reg" ] && fail "rejected config: registered"
bt_ctl status; bt_expect_out "status after a failed start" 0 "STOPPED"
bt_ctl start "$W/missing.conf"
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: config not found: $W/missing.conf" ] ||
  fail "missing config: status $rc, stderr '$(cat "$W/err")'"
bt_ctl stop; bt_expect_out "stop after a failed start" 0 "OK"
[ -e "$SUP/BrenSkalVPNTunnel.reg" ] && fail "registration left after stop"

step "the listening port is taken: the start fails with the reason"
ip netns exec "$BT_NS_A" perl -MIO::Socket::INET -e '$| = 1;
  my $s = IO::Socket::INET->new(LocalAddr => "0.0.0.0", LocalPort => 51820, Proto => "udp") or die "$!\n";
  print "bound\n"; sleep 300' >"$W/udp.out" 2>&1 &
UDP_PID=$!
bt_wait_for_line "$W/udp.out" '^bound' 10 || fail "cannot take the port: $(cat "$W/udp.out")"
bt_ctl start "$A/tunnel.conf"
failed_start "port taken" "vpnService: Up error: .*address already in use"
bt_ctl status; bt_expect_out "status after the port was taken" 0 "STOPPED"
kill "$UDP_PID"; wait "$UDP_PID" 2>/dev/null; UDP_PID=

step "SIGHUP stops a foreground run cleanly"
bt_instance_start "$BT_NS_A" "$W/fg" "$target" "$A/tunnel.conf"; PID_FG=$BT_LAST_PID
if bt_instance_wait_running "$W/fg" "$PID_FG" 20; then
  kill -HUP "$PID_FG"
  bt_netns_wait_instance "$PID_FG" 15 || fail "SIGHUP did not end the run"
  [ "$BT_STOP_STATUS" = 0 ] || fail "the run ended with status $BT_STOP_STATUS after SIGHUP"
  bt_instance_log "$W/fg" | grep -q "vpnService: stopping" || fail "no orderly stop after SIGHUP"
  [ -e "$W/fg/run/$BT_ADAPTER.sock" ] && fail "control socket left after SIGHUP"
  ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "adapter left after SIGHUP"
else
  fail "the foreground run did not reach RUNNING: $(bt_instance_log "$W/fg" | tail -n 5)"
fi

step "a second instance is refused while the first keeps serving"
bt_ctl start "$A/tunnel.conf"; bt_expect_out "start before the second instance" 0 "OK"
bt_ctl service "$A/tunnel.conf"
[ "$rc" -eq 1 ] || fail "the second instance ended with status $rc"
grep -qF "vpnService: UAPIListen error: another tunnel BrenSkalVPN is running (control socket /var/run/wireguard/BrenSkalVPN.sock answers)" \
  "$A/debug.log" || fail "the second instance did not say why: $(grep 'vpnService: UAPIListen' "$A/debug.log")"
[ "$(bt_get "$A" | bt_get_field listen_port)" = 51820 ] || fail "the first instance no longer answers get"
bt_ctl status; bt_expect_out "status with the first still running" 0 "RUNNING"

step "status for every user, with umask 077 and /proc hidden from them"
# The service of the step above was started with the usual umask: again
# with 077, and the supervisor's folder made private beforehand.
bt_ctl stop; bt_expect_out "stop before the umask run" 0 "OK"
chmod 0700 "$SUP"
umask 077; bt_ctl start "$A/tunnel.conf"; umask 022
bt_expect_out "start with umask 077" 0 "OK"
chmod 0711 "$W"
mkdir -p "$W/pub" && chmod 0755 "$W/pub" && cp "$target" "$W/pub/brenskal-tunnel" && chmod 0755 "$W/pub/brenskal-tunnel"
USER_SCRIPT='mkdir -p /run/brenskal-tunnel && mount --bind "$0" /run/brenskal-tunnel &&
  { [ ! -d /run/systemd ] || mount -t tmpfs -o size=1m bt-hide /run/systemd; } &&
  mount -t proc -o hidepid=2 proc /proc &&
  exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"'
as_nobody() {
  ip netns exec "$BT_NS_A" unshare --mount --propagation private sh -c "$USER_SCRIPT" "$SUP" "$@" >"$W/out" 2>"$W/err"
  rc=$?
  return "$rc"
}
spid="$(service_pid)"
[ -n "$spid" ] || fail "no supervised service after the start with umask 077"
as_nobody test -e "/proc/$spid" && fail "test premise: /proc still shows the service (pid $spid) to other users"
as_nobody "$W/pub/brenskal-tunnel" status
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = RUNNING ] ||
  fail "status as an unprivileged user: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")'"
bt_ctl stop; bt_expect_out "stop after the umask run" 0 "OK"
as_nobody "$W/pub/brenskal-tunnel" status
[ "$(cat "$W/out")" = STOPPED ] || fail "status as an unprivileged user after stop: '$(cat "$W/out")'"

step "after SIGKILL, stop removes what the run left"
bt_ctl start "$A/tunnel.conf"; bt_expect_out "start before SIGKILL" 0 "OK"
spid="$(service_pid)"
kill -KILL "$spid"
for _ in $(seq 100); do alive "$spid" || break; sleep 0.1; done
[ -S "$A/run/$BT_ADAPTER.sock" ] || echo "note: the killed run left no socket"
bt_ctl status; bt_expect_out "status after SIGKILL" 0 "STOPPED"
bt_ctl stop; bt_expect_out "stop after SIGKILL" 0 "OK"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "stale control socket after stop"
[ -z "$(ls -A "$SUP")" ] || fail "supervisor files left after stop: $(ls -A "$SUP")"

step "after SIGKILL, start runs afresh"
bt_ctl start "$A/tunnel.conf"; bt_expect_out "start before the second SIGKILL" 0 "OK"
spid="$(service_pid)"
kill -KILL "$spid"
for _ in $(seq 100); do alive "$spid" || break; sleep 0.1; done
bt_ctl start "$A/tunnel.conf"; bt_expect_out "start after SIGKILL" 0 "OK"
[ "$(bt_get "$A" | bt_get_field listen_port)" = 51820 ] || fail "the new run does not answer get"
bt_ctl stop; bt_expect_out "stop after the new run" 0 "OK"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "control socket left after the new run"
[ -z "$(ls -A "$SUP")" ] || fail "supervisor files left after the new run: $(ls -A "$SUP")"

step "protected blobs"
export HOME="$W/home" XDG_DATA_HOME=
printf 'line one\nPrivateKey = x\n\0tail' >"$W/plain"
"$BIN" dpapi-encrypt <"$W/plain" >"$W/blob" || fail "dpapi-encrypt failed"
"$BIN" dpapi-decrypt <"$W/blob" >"$W/back" || fail "dpapi-decrypt failed: $(cat "$W/back")"
cmp -s "$W/plain" "$W/back" || fail "round trip changed the text"
[ "$(stat -c %a "$HOME/.local/share/brenskal-tunnel/protect.key")" = 600 ] || fail "key file mode"
n="$(printf '' | "$BIN" dpapi-encrypt | "$BIN" dpapi-decrypt | wc -c)"
[ "$n" -eq 0 ] || fail "empty round trip gave $n bytes"
printf 'Z2FyYmFnZSBibG9iIGhlcmU=' | "$BIN" dpapi-decrypt >"$W/out" 2>"$W/err" && fail "garbage accepted"
grep -q '^ERROR: cannot unprotect: ' "$W/err" || fail "garbage: $(cat "$W/err")"
# Another user's blob: the same text under another key.
HOME="$W/other" "$BIN" dpapi-decrypt <"$W/blob" >"$W/out" 2>"$W/err" && fail "another user's blob accepted"
grep -q '^ERROR: cannot unprotect: ' "$W/err" || fail "another user: $(cat "$W/err")"

bt_verdict service_control_linux
