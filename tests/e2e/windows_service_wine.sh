#!/usr/bin/env bash
# The Windows executable as a service under Wine's service manager, as far
# as this build goes without the Wintun adapter: `start` registers and
# starts the service "BrenSkalVPNTunnel", Wine's manager runs
# `brenskal-tunnel.exe service <path>`, the service converts the file, asks
# for the default gateway (a recording stand-in for route.exe answers,
# reached through cmd), fails to create the adapter and ends with exit code
# 1, so `start` reports "service stopped unexpectedly" followed by the
# service's own reason (wintun.dll is missing, said so) and the log's path.
# Then `status` says STOPPED and `stop` cleans up. `start-stdin` hands its
# copy over in the administrators' folder under ProgramData (not the user's
# TEMP) and leaves none behind, a missing file is reported by the
# controller, and `dpapi-encrypt` piped into `dpapi-decrypt` gives the text
# back. A tunnel started with --name is the service BrenSkalVPNTunnel$NAME,
# run with --name NAME, logging to debug-NAME.log.
#
#   bash tests/e2e/windows_service_wine.sh [BUILD_DIR]
#
# Exits 0 when everything holds, 77 when Wine or the Windows build is
# missing, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
. "$E2E_DIR/lib_check.sh"
. "$E2E_DIR/lib_wine.sh"
build="${1:-${BT_WINDOWS_BUILD:-$ROOT/build/windows}}"
for f in brenskal-tunnel.exe bt_standin.exe; do
  [ -f "$build/$f" ] || { echo "skip: no $build/$f (Windows build)"; exit 77; }
done
command -v wine >/dev/null || { echo "skip: wine is not installed"; exit 77; }

W="$(mktemp -d /tmp/bt-winsvc.XXXXXX)"
# A prefix of this run's own (lib_wine.sh): its service manager and the
# route.exe placed in it go with the run.
PREFIX="$W/prefix"
unset DISPLAY
export WINEPREFIX="$PREFIX" "${BT_WINE_VARS[@]}"
cleanup() {
  # Leave no registration behind, even in a prefix that is about to go.
  (cd "$W/app" 2>/dev/null && timeout -k 5 60 wine ./brenskal-tunnel.exe stop >/dev/null 2>&1)
  bt_wine_stop "$PREFIX"
  bt_failed && bt_show_logs "$W/app/debug.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_wine_prefix_copy "$build" "$PREFIX" "$W/wineboot.log" || exit 1

mkdir -p "$W/app" "$W/tmp" "$W/calls"
cp "$build/brenskal-tunnel.exe" "$W/app/"
cp "$build/bt_standin.exe" "$W/app/netsh.exe"
cp "$build/bt_standin.exe" "$W/app/route.exe"
# The service gets an environment of its own from Wine's service manager,
# not this script's: the stand-ins find their log through bt_standin.cfg.
# netsh.exe beside the executable is found by CreateProcessW first; `route`
# is run by cmd, which searches the path, so route.exe goes into the
# prefix's system folder (Wine has none of its own).
printf '%s\r\n' "$(bt_winpath "$W/calls/calls.log")" >"$W/app/bt_standin.cfg"
SYS32="$PREFIX/drive_c/windows/system32"
cp "$build/bt_standin.exe" "$SYS32/route.exe" && cp "$W/app/bt_standin.cfg" "$SYS32/bt_standin.cfg"
export TEMP="$(bt_winpath "$W/tmp")" TMP="$(bt_winpath "$W/tmp")"

# run ARGS...: the controller in the app folder; output in $W/out, $W/err.
run() {
  (cd "$W/app" && timeout -k 5 120 wine ./brenskal-tunnel.exe "$@") >"$W/out" 2>"$W/err"
  rc=$?
  tr -d '\r' <"$W/out" >"$W/out.n" && mv "$W/out.n" "$W/out"
  tr -d '\r' <"$W/err" >"$W/err.n" && mv "$W/err.n" "$W/err"
}

cat >"$W/tunnel.conf" <<'EOF'
[Interface]
PrivateKey = oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=
Address = 10.8.0.2/24
DNS = 1.1.1.1
[Peer]
PublicKey = GtL7fZc/bLnqZldpVofMCD6hDjrK28SsdLxevJ+qtKU=
Endpoint = 198.51.100.7:443
AllowedIPs = 0.0.0.0/0
EOF
CONF="$(bt_winpath "$W/tunnel.conf")"

step "status with nothing installed"
run status
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = "STOPPED" ] || fail "status: $rc '$(cat "$W/out")' '$(cat "$W/err")'"

# why_failed WHAT: the last controller run failed with the usual words, the
# service's own line about the missing wintun.dll and the log's path.
why_failed() {
  [ "$rc" -eq 1 ] && [ "$(head -n 1 "$W/err")" = "ERROR: service stopped unexpectedly" ] ||
    fail "$1: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")'"
  grep -qE '^ERROR: vpnService: CreateTUN error: .*wintun\.dll was not found beside .*brenskal-tunnel\.exe or in the system folder' \
    "$W/err" || fail "$1: the missing wintun.dll is not named on the console: '$(cat "$W/err")'"
  tail -n 1 "$W/err" | grep -qE '^ERROR: see the log: .*\\app\\debug\.log$' || fail "$1: no log path: '$(cat "$W/err")'"
}

step "start: the service runs until it needs the adapter"
run start "$CONF"
why_failed "start"
log="$(cut -c21- "$W/app/debug.log" | tr -d '\r')"
svc_line="$(grep -n 'Started with args: \[.*brenskal-tunnel.exe service ' <<<"$log" | head -n1)"
[ -n "$svc_line" ] || fail "the service process did not start: $log"
grep -qF "service $CONF]" <<<"$log" || fail "the service's arguments do not end with the path: $svc_line"
after="$(sed -n "${svc_line%%:*},\$p" <<<"$log" | grep -v 'Started with args')"
want_start="vpnService: config=$CONF
getDefaultGateway: 192.168.1.1"
[ "$(head -n 2 <<<"$after")" = "$want_start" ] || fail "service log start: $(head -n 3 <<<"$after")"
grep -q "^vpnService: CreateTUN error: " <<<"$after" || fail "no CreateTUN error line"
[ "$(tr -d '\r' <"$W/calls/calls.log" 2>/dev/null)" = "route [print] [0.0.0.0]" ] ||
  fail "route.exe stand-in not reached through cmd: $(cat "$W/calls/calls.log" 2>/dev/null)"
[ -f "$W/tunnel.conf" ] || fail "the user's file was removed"

step "status and stop after the failed start"
run status
[ "$(cat "$W/out")" = "STOPPED" ] || fail "status after failed start: '$(cat "$W/out")'"
run stop
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = "OK" ] || fail "stop: $rc '$(cat "$W/out")' '$(cat "$W/err")'"

step "a named tunnel is a service of its own with its own log"
run start --name wg7 "$CONF"
[ "$rc" -eq 1 ] && [ "$(head -n 1 "$W/err")" = "ERROR: service stopped unexpectedly" ] ||
  fail "start --name: status $rc, stderr '$(cat "$W/err")'"
tail -n 1 "$W/err" | grep -qE '^ERROR: see the log: .*\\app\\debug-wg7\.log$' ||
  fail "start --name: not its own log: '$(cat "$W/err")'"
named="$(cut -c21- "$W/app/debug-wg7.log" 2>/dev/null | tr -d '\r')"
grep -qF "brenskal-tunnel.exe service --name wg7 $CONF]" <<<"$named" ||
  fail "the named service's arguments: $(grep 'Started with args' <<<"$named")"
grep -q "^vpnService: CreateTUN error: " <<<"$named" || fail "the named service did not log to debug-wg7.log"
[ "$(grep -c 'vpnService: config=' "$W/app/debug.log")" -eq 1 ] || fail "the named service wrote to debug.log"
run status wg7
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = "STOPPED" ] || fail "status wg7: $rc '$(cat "$W/out")'"
run stop wg7
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = "OK" ] || fail "stop wg7: $rc '$(cat "$W/out")' '$(cat "$W/err")'"

step "start-stdin leaves no temporary copy"
run start-stdin <"$W/tunnel.conf"
why_failed "start-stdin"
tmpconf="$(tr -d '\r' <"$W/app/debug.log" | sed -n 's/.*vpnService: config=\(.*bsvpn_[0-9]\{19\}\.conf\)$/\1/p' | tail -n1)"
[ -n "$tmpconf" ] || fail "no temporary copy was used"
case "$tmpconf" in
  'C:\ProgramData\brenskal-tunnel\bsvpn_'*) ;;
  *) fail "the temporary copy was not in the administrators' folder: $tmpconf" ;;
esac
[ -z "$(ls -A "$W/tmp")" ] || fail "something was written to the user's TEMP: $(ls -A "$W/tmp")"
[ -n "$tmpconf" ] && [ -e "$(winepath -u "$tmpconf" 2>/dev/null)" ] && fail "temporary copy left: $tmpconf"
grep -q "vpnService: temp config deleted" "$W/app/debug.log" || fail "the service did not delete its copy"

step "missing configuration"
run start 'C:\no\such\file.conf'
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = 'ERROR: config not found: C:\no\such\file.conf' ] ||
  fail "missing file: status $rc, stderr '$(cat "$W/err")'"

step "protected blobs"
printf 'line one\r\nPrivateKey = x\n\032tail' >"$W/plain"
(cd "$W/app" && wine ./brenskal-tunnel.exe dpapi-encrypt <"$W/plain" >"$W/blob") || fail "dpapi-encrypt"
(cd "$W/app" && wine ./brenskal-tunnel.exe dpapi-decrypt <"$W/blob" >"$W/back") || fail "dpapi-decrypt"
cmp -s "$W/plain" "$W/back" || fail "round trip changed the text: $(od -c "$W/back" | head -3)"
# Empty input is passed as on Windows (no data address); Wine's
# CryptProtectData refuses it with "Invalid data.", Windows protects it.
if (cd "$W/app" && printf '' | wine ./brenskal-tunnel.exe dpapi-encrypt >"$W/blob" 2>"$W/err"); then
  (cd "$W/app" && wine ./brenskal-tunnel.exe dpapi-decrypt <"$W/blob" >"$W/back") || fail "empty decrypt"
  [ -s "$W/back" ] && fail "empty round trip gave bytes"
else
  grep -q '^ERROR: CryptProtectData failed: ' "$W/err" || fail "empty encrypt: $(cat "$W/err")"
  echo "note: Wine's CryptProtectData refuses empty input: $(tr -d '\r' <"$W/err")"
fi
run dpapi-decrypt <<<"Z2FyYmFnZSBibG9iIGhlcmU="
[ "$rc" -eq 1 ] && grep -q '^ERROR: CryptUnprotectData failed: ' "$W/err" || fail "garbage: $rc '$(cat "$W/err")'"

bt_verdict windows_service_wine
