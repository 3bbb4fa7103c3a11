#!/usr/bin/env bash
# The systemd template dist/linux/brenskal-tunnel@.service: systemd-analyze
# verifies it (for an instance, with the program's path pointed at the build:
# the check wants an executable there), and its ExecStart, run as systemd
# would run it for an instance (NOTIFY_SOCKET set, %i the name), keeps the
# Type=notify contract: READY=1 once the tunnel of that name is up, with
# its own adapter, socket and log; SIGTERM brings STOPPING=1, takes the
# tunnel down and ends the process with status 0, which Restart=on-failure
# leaves stopped.
#
#   bash tests/e2e/systemd_template_linux.sh [BINARY | BUILD_DIR]
#
# No systemd runs the unit here (a test must not install units on the
# host); without systemd-analyze the check is skipped with a line saying
# so. Exits 0 when everything holds, 77 when it cannot run here, 1
# otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"
UNIT="$E2E_DIR/../../dist/linux/brenskal-tunnel@.service"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
[ -f "$UNIT" ] || { echo "FAIL: no $UNIT"; exit 1; }

W="$(mktemp -d /tmp/bt-unit.XXXXXX)"
cleanup() {
  [ -n "${NOTIFY_PID:-}" ] && kill "$NOTIFY_PID" 2>/dev/null
  bt_netns_teardown
  bt_failed && bt_show_logs "$W/app/debug-wg7.log" "$W/out.log" "$W/notify.log"
  rm -rf "$W"
}
bt_on_exit cleanup
mkdir -p "$W/app" "$W/etc" "$W/units"
cp "$target" "$W/app/brenskal-tunnel"
BIN="$W/app/brenskal-tunnel"

step "the unit's settings"
setting() { sed -n "s/^$1=//p" "$UNIT"; }
[ "$(setting Type)" = notify ] || fail "Type is '$(setting Type)'"
[ "$(setting NotifyAccess)" = main ] || fail "NotifyAccess is '$(setting NotifyAccess)'"
[ "$(setting Restart)" = on-failure ] || fail "Restart is '$(setting Restart)'"
[ "$(setting WantedBy)" = multi-user.target ] || fail "WantedBy is '$(setting WantedBy)'"
EXEC="$(setting ExecStart)"
[ "$EXEC" = "/usr/bin/brenskal-tunnel service --name %i /etc/brenskal-tunnel/%i.conf" ] ||
  fail "ExecStart is '$EXEC'"

step "systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/brenskal-tunnel|$BIN|" "$UNIT" >"$W/units/brenskal-tunnel@.service"
  ln -s brenskal-tunnel@.service "$W/units/brenskal-tunnel@wg7.service"
  systemd-analyze verify "$W/units/brenskal-tunnel@wg7.service" >"$W/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$W/verify.log")"
  # Anything it complains about, even without failing, is a defect.
  grep -q . "$W/verify.log" && fail "systemd-analyze verify says: $(cat "$W/verify.log")"
else
  echo "skip: systemd-analyze is not installed here, the unit is not verified"
fi

bt_tunnel_require perl openssl
bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }

step "ExecStart for the instance wg7, as systemd runs it"
{ read -r PRIV; read -r _; } < <(bt_keypair)
{ read -r _; read -r PUB_PEER; } < <(bt_keypair)
bt_write_config "$W/etc/wg7.conf" "$PRIV" 51830 10.87.0.1/24 "$PUB_PEER" "" "$BT_ADDR_B:51831" 10.87.0.2/32
# The instance's command line from the unit, %i and the folders replaced.
read -r -a ARGV <<<"$(printf '%s' "$EXEC" | sed -e "s|%i|wg7|g" -e "s|/usr/bin/brenskal-tunnel|$BIN|" \
  -e "s|/etc/brenskal-tunnel/|$W/etc/|")"

# systemd's end of the notification socket: every datagram a line.
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_DGRAM, 0) or die "$!\n"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!\n";
  $| = 1; print "bound\n"; while (defined(recv($s, my $m, 4096, 0))) { $m =~ s/\n/ /g; print "$m\n" }' \
  "$W/notify.sock" >"$W/notify.log" 2>&1 &
NOTIFY_PID=$!
bt_wait_for_line "$W/notify.log" '^bound' 10 || fail "no notification socket: $(cat "$W/notify.log")"

NOTIFY_SOCKET="$W/notify.sock" bt_netns_start_instance_rundir "$BT_NS_A" "$W/out.log" "$W/run" "${ARGV[@]}"
PID=$BT_LAST_PID
bt_wait_for_line "$W/notify.log" '^READY=1' 30 || fail "no READY=1: $(cat "$W/notify.log"; tail -n 5 "$W/app/debug-wg7.log")"
grep -q "vpnService: RUNNING" "$W/app/debug-wg7.log" || fail "READY=1 came without the RUNNING line"
[ -S "$W/run/wg7.sock" ] || fail "no control socket wg7.sock"
ip -n "$BT_NS_A" link show wg7 >/dev/null 2>&1 || fail "no adapter wg7"
[ -e "$W/app/debug.log" ] && grep -q vpnService "$W/app/debug.log" && fail "the instance wrote to the unnamed log"

step "SIGTERM stops it"
bt_netns_stop_instance "$PID" 30 || fail "SIGTERM did not end the service"
[ "$BT_STOP_STATUS" = 0 ] || fail "the service ended with status $BT_STOP_STATUS (Restart=on-failure would restart it)"
grep -q '^STOPPING=1' "$W/notify.log" || fail "no STOPPING=1: $(cat "$W/notify.log")"
grep -q "vpnService: stopping" "$W/app/debug-wg7.log" || fail "no orderly stop in the log"
[ -e "$W/run/wg7.sock" ] && fail "control socket left"
ip -n "$BT_NS_A" link show wg7 >/dev/null 2>&1 && fail "adapter left"

bt_verdict systemd_template_linux
