#!/usr/bin/env bash
# The service commands on Linux with systemd, against recording stand-ins
# for systemd-run and systemctl placed first on PATH: the transient unit's
# command line, the states mapped to the four status words, stop and its
# clean-up, and the failures `start` reports.
#
#   bash tests/e2e/service_control_systemd.sh [BINARY | BUILD_DIR]
#
# The program takes systemd to be running when /run/systemd/system exists;
# each run gets a mount namespace with a private /run that has it. Exits 0
# when everything holds, 77 when it cannot run here (not root), 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_check.sh"
bt_find_program "${1:-}"
target="$BT_PROGRAM"
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root for a mount namespace"; exit 77; }
command -v unshare >/dev/null || { echo "skip: needs unshare"; exit 77; }

W="$(mktemp -d /tmp/bt-systemd.XXXXXX)"
cleanup() { rm -rf "$W"; }
bt_on_exit cleanup

mkdir -p "$W/bin" "$W/app"
cp "$target" "$W/app/brenskal-tunnel"
BIN="$W/app/brenskal-tunnel"
CALLS="$W/calls"; STATE="$W/state"
printf '[Interface]\nPrivateKey = %s\n[Peer]\nPublicKey = %s\n' \
  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8= >"$W/tunnel.conf"

# The unit's ActiveState lives in $STATE (no file: the unit is not loaded).
# systemd-run makes it "activating" and then whatever $W/next says; a unit
# that fails records its reason as the service does. systemctl stop makes
# it go away. Every call is recorded, one per line.
cat >"$W/bin/systemd-run" <<EOF
#!/bin/sh
printf 'systemd-run' >>"$CALLS"; for a in "\$@"; do printf ' [%s]' "\$a" >>"$CALLS"; done; echo >>"$CALLS"
[ -f "$W/run-fails" ] && { echo "Failed to start transient service unit: Access denied" >&2; exit 1; }
cat "$W/next" >"$STATE"
if [ "\$(cat "$W/next")" = failed ]; then
  mkdir -p /run/brenskal-tunnel && echo "vpnService: Up error: address already in use" >/run/brenskal-tunnel/BrenSkalVPNTunnel.error
fi
EOF
cat >"$W/bin/systemctl" <<EOF
#!/bin/sh
printf 'systemctl' >>"$CALLS"; for a in "\$@"; do printf ' [%s]' "\$a" >>"$CALLS"; done; echo >>"$CALLS"
case "\$1" in
  show)
    if [ -f "$STATE" ]; then echo LoadState=loaded; echo "ActiveState=\$(cat "$STATE")"
    else echo LoadState=not-found; echo ActiveState=inactive; fi ;;
  stop) rm -f "$STATE" ;;
  reset-failed) [ -f "$STATE" ] && [ "\$(cat "$STATE")" = failed ] && rm -f "$STATE"; exit 0 ;;
esac
EOF
chmod +x "$W/bin/systemd-run" "$W/bin/systemctl"

SCRIPT='mount -t tmpfs -o size=1m bt-run /run && mkdir -p /run/systemd/system && exec "$@"'
ctl() {
  : >"$CALLS"
  unshare --mount --propagation private env PATH="$W/bin:$PATH" sh -c "$SCRIPT" x "$BIN" "$@" \
    >"$W/out" 2>"$W/err"
  rc=$?
}
expect() {  # expect WHAT STATUS STDOUT STDERR
  [ "$rc" -eq "$2" ] && [ "$(cat "$W/out")" = "$3" ] && [ "$(cat "$W/err")" = "$4" ] ||
    fail "$1: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")'"
}
calls_matching() { grep -c -- "$1" "$CALLS"; }

SHOW='systemctl [show] [--property=LoadState,ActiveState] [BrenSkalVPNTunnel.service]'

# --- start -------------------------------------------------------------------
echo active >"$W/next"
ctl start "$W/tunnel.conf"
expect "start" 0 "OK" ""
want_run="systemd-run [--unit=BrenSkalVPNTunnel.service] [--description=BrenSkalVPN Quillmesh tunnel] [--no-block] [--property=Type=notify] [--property=NotifyAccess=main] [--property=TimeoutStartSec=60] [--] [$BIN] [service] [$W/tunnel.conf]"
grep -qxF -- "$want_run" "$CALLS" || fail "systemd-run line: $(grep systemd-run "$CALLS")"

# --- status words --------------------------------------------------------------
for pair in activating:STARTING active:RUNNING reloading:RUNNING deactivating:STOPPING failed:STOPPED inactive:STOPPED; do
  echo "${pair%%:*}" >"$STATE"
  ctl status
  expect "status ${pair%%:*}" 0 "${pair#*:}" ""
  # Opening the unit and querying it: two reads, nothing that changes it.
  [ "$(cat "$CALLS")" = "$SHOW"$'\n'"$SHOW" ] || fail "status ran: $(cat "$CALLS")"
done
rm -f "$STATE"
ctl status; expect "status, no unit" 0 "STOPPED" ""

# --- stop ----------------------------------------------------------------------
echo active >"$STATE"
ctl stop
expect "stop" 0 "OK" ""
printf '%s\n' "$SHOW" 'systemctl [stop] [--no-block] [BrenSkalVPNTunnel.service]' "$SHOW" \
  'systemctl [reset-failed] [BrenSkalVPNTunnel.service]' | cmp -s - "$CALLS" || fail "stop calls: $(cat "$CALLS")"
ctl stop; expect "stop, no unit" 0 "OK" ""

# --- start while running: stopped, then started afresh -------------------------
echo active >"$STATE"
ctl start "$W/tunnel.conf"
expect "restart" 0 "OK" ""
[ "$(calls_matching '^systemctl \[stop\]')" -eq 1 ] && [ "$(calls_matching '^systemd-run')" -eq 1 ] ||
  fail "restart calls: $(cat "$CALLS")"

# --- failures ------------------------------------------------------------------
rm -f "$STATE"; echo failed >"$W/next"
ctl start "$W/tunnel.conf"
# The service's own reason and the log's path follow; the failed unit is
# reset, so nothing of it stays.
expect "service that fails" 1 "" "ERROR: service stopped unexpectedly
ERROR: vpnService: Up error: address already in use
ERROR: see the log: $W/app/debug.log"
[ "$(tail -n 1 "$CALLS")" = 'systemctl [reset-failed] [BrenSkalVPNTunnel.service]' ] ||
  fail "the failed unit was not reset: $(cat "$CALLS")"
rm -f "$STATE"; touch "$W/run-fails"
ctl start "$W/tunnel.conf"
expect "systemd-run refused" 1 "" \
  "ERROR: Start failed: systemd-run: exit status 1: Failed to start transient service unit: Access denied"
rm -f "$W/run-fails"
grep -q 'start error: Start failed: systemd-run' "$W/app/debug.log" || fail "start error not logged"

bt_verdict service_control_systemd
