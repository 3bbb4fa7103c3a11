#!/usr/bin/env bash
# The whole Windows service under Wine in network namespaces, against a
# Linux instance:
#
#   namespace A: Wine (a prefix of this run's own, its wineserver and
#     service manager started in A). `brenskal-tunnel.exe start tunnel.conf`
#     has Wine's service manager run the service, whose adapter comes from
#     the stand-in wintun.dll beside the exe; the stand-in carries the
#     adapter's packets over UDP on A's 127.0.0.1 to bt_wintun_bridge, which
#     moves them to and from a Linux TUN interface in A holding the Windows
#     side's tunnel address (what netsh would give the adapter). netsh.exe
#     and route.exe are recording stand-ins (bt_standin.exe).
#   namespace B: the Linux tunnel (brenskal-tunnel service).
#
# Checked: `start` prints OK and `status` RUNNING; ping and a TCP transfer
# of a few megabytes with a matching checksum cross the tunnel; `get` over
# the control pipe shows the handshake and the byte counters; `stop` prints
# OK, `status` STOPPED; the recorded netsh and route command lines are the
# expected ones in order, the route deletions (with their gateway and
# interface) included; the pipe is gone;
# debug.log holds the service's lines in order; no secret in any log. A
# configuration the device rejects (Jc = 0) ends the service with exit code
# 1 and `start` fails with "service stopped unexpectedly". A service killed
# while it runs leaves its routes; the next `stop` deletes them from the
# host journal, with their gateway and interface.
#
# Wine runs services as the user and enforces no access list on the pipe:
# the administrator-only checks skip here and say so.
#
#   bash tests/e2e/windows_tunnel_wine.sh
#
# Uses $BT_WINDOWS_BUILD (brenskal-tunnel.exe, wintun.dll, bt_standin.exe,
# bt_pipe_client.exe) and $BT_LINUX_BUILD (brenskal-tunnel,
# bt_wintun_bridge). Exits 0 when everything holds, 77 when it cannot run
# here, 1 otherwise. Every wait is bounded; the namespaces and the Wine
# processes go whatever happens.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"
. "$E2E_DIR/lib_wine.sh"

LINUX_BUILD="${BT_LINUX_BUILD:-$E2E_DIR/../../build/linux}"
WINDOWS_BUILD="${BT_WINDOWS_BUILD:-$E2E_DIR/../../build/windows}"
bt_wine_tunnel_require "$LINUX_BUILD/brenskal-tunnel" "$LINUX_BUILD/bt_wintun_bridge" \
  "$WINDOWS_BUILD/brenskal-tunnel.exe" "$WINDOWS_BUILD/wintun.dll" \
  "$WINDOWS_BUILD/bt_standin.exe" "$WINDOWS_BUILD/bt_pipe_client.exe"

W="$(mktemp -d /tmp/bt-winsvc-e2e.XXXXXX)"
APP="$W/app"; B="$W/b"
PREFIX="$W/prefix"
BRIDGE_PORT=40556
BRIDGE_IF=bt-wintun
BRIDGE_PID=; KEEPER_PID=
trap '' PIPE  # a write to a process that is gone fails rather than ending the script

wine_a() {  # wine_a PROGRAM ARGS...: a Windows program under this run's prefix in A
  ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" "$@"
}

cleanup() {
  if [ -d "$PREFIX" ] && [ -n "${BT_NS_CREATED[*]:-}" ]; then
    wine_a sh -c 'cd "$0" && exec timeout -k 5 60 wine ./brenskal-tunnel.exe stop' "$APP" >/dev/null 2>&1
  fi
  exec 9>&- 2>/dev/null
  bt_wine_stop "$PREFIX"
  [ -n "$KEEPER_PID" ] && { kill -KILL "$KEEPER_PID" 2>/dev/null; wait "$KEEPER_PID" 2>/dev/null; }
  [ -n "$BRIDGE_PID" ] && { kill -KILL "$BRIDGE_PID" 2>/dev/null; wait "$BRIDGE_PID" 2>/dev/null; }
  bt_netns_teardown
  bt_failed && bt_show_logs "$APP/debug.log" "$B/debug.log" "$B/out.log" "$W/bridge.log" "$W/calls/calls.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_wine_tunnel_setup "$WINDOWS_BUILD" "$PREFIX" "$W/wineboot.log"

# --- the program and its stand-ins ----------------------------------------------
mkdir -p "$APP" "$W/calls" "$B"
cp "$WINDOWS_BUILD/brenskal-tunnel.exe" "$WINDOWS_BUILD/wintun.dll" "$WINDOWS_BUILD/bt_pipe_client.exe" "$APP/"
# CreateProcessW looks in the program's folder first: netsh and route run
# from there. `route print` goes through cmd, which searches the path: a
# route.exe in the prefix's system folder (Wine has none of its own).
SYS32="$PREFIX/drive_c/windows/system32"
for dir in "$APP" "$SYS32"; do
  cp "$WINDOWS_BUILD/bt_standin.exe" "$dir/route.exe" || { echo "FAIL: cannot place route.exe in $dir"; exit 1; }
done
cp "$WINDOWS_BUILD/bt_standin.exe" "$APP/netsh.exe"
# The service gets its environment from Wine's service manager, not from
# its starter: the stand-ins find their log, and wintun.dll the bridge's
# port, in files beside them.
CALLS_WIN="$(bt_winpath "$W/calls/calls.log")"
printf '%s\r\n' "$CALLS_WIN" >"$APP/bt_standin.cfg"
cp "$APP/bt_standin.cfg" "$SYS32/bt_standin.cfg"
printf '%s\r\n' "$BRIDGE_PORT" >"$APP/wintun_standin.cfg"

wa() {  # wa ARGS...: the controller in A; output in $W/out and $W/err, status in $rc
  wine_a sh -c 'cd "$0" && exec timeout -k 5 120 wine ./brenskal-tunnel.exe "$@"' "$APP" "$@" \
    >"$W/out" 2>"$W/err" </dev/null
  rc=$?
  sed -i 's/\r$//' "$W/out" "$W/err"
}
pipe_get() {  # pipe_get WAIT_SECONDS: `get` over the control pipe into $g, status in $prc
  printf 'get=1\n\n' | wine_a timeout -k 5 60 wine "$APP/bt_pipe_client.exe" BrenSkalVPN "$1" \
    >"$W/reply" 2>"$W/pipe.err"
  prc=$?
  g="$(tr -d '\r' <"$W/reply")"
  rm -f "$W/reply"
}

# --- keys and configurations ----------------------------------------------------
{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
[ -n "$PRIV_A" ] && [ -n "$PUB_B" ] && [ -n "$PSK" ] || { echo "FAIL: key generation"; exit 1; }
bt_secret_forms "$PRIV_A" "$PRIV_B" "$PSK" >"$W/secrets"
TUN_A=10.79.0.1; TUN_B=10.79.0.2
PORT_A=51820; PORT_B=51821
bt_write_config "$W/tunnel.conf" "$PRIV_A" "$PORT_A" "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:$PORT_B" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" "$PORT_B" "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:$PORT_A" "$TUN_A/32"
sed 's/^Jc = .*/Jc = 2000/' "$W/tunnel.conf" >"$W/rejected.conf"

# --- the bridge: the Windows adapter's packets on a Linux interface in A ------------
step "bridge"
bt_wintun_bridge_start "$LINUX_BUILD" "$BRIDGE_IF" "$BRIDGE_PORT" "$TUN_A/24" "$W/bridge.log"

step "Linux tunnel"
bt_instance_start "$BT_NS_B" "$B" "$LINUX_BUILD/brenskal-tunnel" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 20 || { echo "FAIL: the Linux end did not reach RUNNING"; exit 1; }

# --- a process that keeps the prefix up ------------------------------------------
# When its last ordinary process ends, Wine shuts the prefix down and its
# service manager stops every service (shutdown): an idle cmd.exe, reading
# from a pipe this script holds, keeps the service running between commands.
mkfifo "$W/keeper.in"
wine_a wine cmd.exe <"$W/keeper.in" >/dev/null 2>&1 &
KEEPER_PID=$!
exec 9>"$W/keeper.in"

# --- start through Wine's service manager -------------------------------------------
step "start under Wine's service manager"
wa start "$(bt_winpath "$W/tunnel.conf")"
[ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = OK ] || { fail "start: $rc '$(cat "$W/out")' '$(cat "$W/err")'"; exit 1; }
wa status; [ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = RUNNING ] || fail "status: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
grep -q 'Bridging packets over 127.0.0.1' "$APP/debug.log" || fail "the stand-in did not bridge for the service"
# The service and Wine's server live in A.
bt_wineserver_in_ns "$PREFIX" "$BT_NS_A" || fail "the wineserver of this run is not in namespace A"
echo "skip: administrator-only service control (Wine runs services as the user and enforces no service access rights)"

# --- traffic -----------------------------------------------------------------------
step "ping"
bt_ping_until "$BT_NS_A" "$TUN_B" 30 || fail "the Windows side cannot reach B through the tunnel"
ip netns exec "$BT_NS_B" ping -n -q -c 3 -i 0.2 -W 2 "$TUN_A" >/dev/null || fail "B cannot ping the Windows side"

step "TCP Windows -> Linux"
bt_tcp_transfer "$BT_NS_A" "$BT_NS_B" "$TUN_B" 4 "$W"

# --- get over the control pipe -----------------------------------------------------------
# The reply carries the private key by the protocol's design: it stays in a
# variable and is shown only with the keys hidden.
step "get over the pipe"
pipe_get 10
if [ "$prc" != 0 ]; then
  fail "get over the control pipe ended with status $prc: $(cat "$W/pipe.err")"
else
  [ "$(bt_get_field errno <<<"$g")" = 0 ] || fail "get failed: $(bt_hide_keys <<<"$g")"
  grep -qx "public_key=$(bt_b64_hex "$PUB_B")" <<<"$g" || fail "get does not show B as the peer"
  [ "$(bt_get_field last_handshake_time_sec <<<"$g")" -gt 0 ] 2>/dev/null ||
    fail "get shows no handshake: $(bt_hide_keys <<<"$g")"
  [ "$(bt_get_field rx_bytes <<<"$g")" -gt 0 ] 2>/dev/null || fail "get shows no received bytes"
  [ "$(bt_get_field tx_bytes <<<"$g")" -gt $((4 * 1024 * 1024)) ] 2>/dev/null || fail "get's tx_bytes is too small"
fi
echo "skip: the control pipe's access list (Wine enforces no access list on pipes)"

step "show"
wa show
cp "$W/out" "$W/show.out"
if [ "$rc" -ne 0 ]; then
  fail "show: $rc '$(cat "$W/err")'"
else
  # The Windows side sent the 4 MiB.
  bt_expect_show "$W/show.out" BrenSkalVPN "$PUB_A" "$PORT_A" "$PUB_B" "$BT_ADDR_B:$PORT_B" "$TUN_B/32"
fi

# --- stop --------------------------------------------------------------------------------
step "stop"
wa stop; [ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = OK ] || fail "stop: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
wa status; [ "$rc" -eq 0 ] && [ "$(cat "$W/out")" = STOPPED ] || fail "status after stop: $rc '$(cat "$W/out")'"
pipe_get 0
[ "$prc" = 3 ] || fail "the control pipe is still there after stop (client status $prc)"
wa show
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: the tunnel BrenSkalVPN is not running" ] ||
  fail "show after stop: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
want_calls="route [print] [0.0.0.0]
netsh [interface] [ip] [set] [address] [name=BrenSkalVPN] [source=static] [addr=$TUN_A] [mask=255.255.255.0]
netsh [interface] [ipv4] [set] [subinterface] [BrenSkalVPN] [mtu=1404] [store=active]
route [add] [$BT_ADDR_B/32] [192.168.1.1] [metric] [1]
netsh [interface] [ip] [show] [interface]
route [add] [$TUN_B] [mask] [255.255.255.255] [$TUN_A] [metric] [5] [if] [17]
route [delete] [$TUN_B] [mask] [255.255.255.255] [$TUN_A] [if] [17]
route [delete] [$BT_ADDR_B] [mask] [255.255.255.255] [192.168.1.1]"
calls="$(tr -d '\r' <"$W/calls/calls.log" 2>/dev/null)"
[ "$calls" = "$want_calls" ] || fail "recorded commands:
$calls
want:
$want_calls"
svc="$(tr -d '\r' <"$APP/debug.log" | grep -oE 'vpnService: (config=|device UP|RUNNING|stopping)|Removed adapter BrenSkalVPN$')"
order="$(sed 's/=$//' <<<"$svc" | paste -sd, -)"
[ "$order" = "vpnService: config,vpnService: device UP,vpnService: RUNNING,vpnService: stopping,Removed adapter BrenSkalVPN" ] ||
  fail "service log order: $order"
bt_netns_stop_instance "$PID_B" || fail "B did not stop"

# --- a configuration with an error -----------------------------------------------------
step "a configuration with an error"
mv "$APP/debug.log" "$APP/run.log"
wa start "$(bt_winpath "$W/rejected.conf")"
[ "$rc" -eq 1 ] && [ "$(cat "$W/err")" = "ERROR: $(bt_winpath "$W/rejected.conf"):5: Jc: 2000 is out of range (0-1024)" ] ||
  fail "rejected configuration: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
grep -q 'vpnService' "$APP/debug.log" && fail "a service ran for the rejected configuration"
wa status; [ "$(cat "$W/out")" = STOPPED ] || fail "status after the rejected start: '$(cat "$W/out")'"

# --- a route that cannot be added fails the start, with the routes added undone --------
step "a route the host refuses fails the start"
: >"$W/calls/calls.log"
mv "$APP/debug.log" "$APP/rejected.log"
failing="route [add] [$TUN_B] [mask] [255.255.255.255] [$TUN_A] [metric] [5] [if] [17]"
printf '%s\r\n' "$failing" >"$APP/bt_standin.fail"
wa start "$(bt_winpath "$W/tunnel.conf")"
rm -f "$APP/bt_standin.fail"
[ "$rc" -eq 1 ] || fail "start with a refused route: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
grep -qF "vpnService: configureNetwork error: cannot add route $TUN_B/32: route: exit status 1: The object already exists." \
  "$APP/debug.log" || fail "no configureNetwork error line: $(grep -a configureNetwork "$APP/debug.log")"
grep -q 'vpnService: RUNNING' "$APP/debug.log" && fail "the refused route reached RUNNING"
calls="$(tr -d '\r' <"$W/calls/calls.log")"
after="$(awk -v f="$failing" 'found { print } $0 == f { found = 1 }' <<<"$calls")"
[ "$after" = "route [delete] [$BT_ADDR_B] [mask] [255.255.255.255] [192.168.1.1]" ] ||
  fail "after the refused route:
$after"
[ -e "$PREFIX/drive_c/ProgramData/brenskal-tunnel/BrenSkalVPN.host" ] && fail "host journal left after the failed start"
wa status; [ "$(cat "$W/out")" = STOPPED ] || fail "status after the failed start: '$(cat "$W/out")'"

# --- a service killed while running: the next stop deletes the routes it left ---------
step "kill the running service, then stop"
: >"$W/calls/calls.log"
JOURNAL="$PREFIX/drive_c/ProgramData/brenskal-tunnel/BrenSkalVPN.host"  # C:\ProgramData
wa start "$(bt_winpath "$W/tunnel.conf")"
if [ "$rc" -ne 0 ]; then
  fail "start before the kill: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
else
  [ -f "$JOURNAL" ] || fail "no host journal while the service runs"
  # Wine runs the service as a process whose command line names this run's
  # configuration; it is found by that and killed by its id.
  spid="$(ps -eo pid=,args= | awk -v conf="$(basename "$W")" \
    'index($0, "brenskal-tunnel.exe service") && index($0, conf) { print $1; exit }')"
  if [ -z "$spid" ]; then
    fail "the service process was not found"
  else
    kill -KILL "$spid"
    for _ in $(seq 1 100); do
      kill -0 "$spid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$spid" 2>/dev/null && fail "the service process $spid did not die"
    grep -q "route \[delete\]" "$W/calls/calls.log" && fail "routes deleted before the stop: the kill was no kill"
    # Wine's service manager does not notice the killed process: the stop
    # request goes unanswered, `stop` waits its ten seconds and reports the
    # service it takes for hung (Windows itself marks a dead service
    # stopped, and `stop` says OK there). The journal is replayed either way.
    wa stop
    [ "$rc" -eq 1 ] && grep -q '^ERROR: the service did not stop within 10 s' "$W/err" ||
      fail "stop after the kill: $rc '$(cat "$W/out")' '$(cat "$W/err")'"
    wa status; [ "$(cat "$W/out")" = STOPPED ] || fail "status after the stop: '$(cat "$W/out")'"
    want_deletes="route [delete] [$TUN_B] [mask] [255.255.255.255] [$TUN_A] [if] [17]
route [delete] [$BT_ADDR_B] [mask] [255.255.255.255] [192.168.1.1]"
    deletes="$(tr -d '\r' <"$W/calls/calls.log" | grep '^route \[delete\]')"
    [ "$deletes" = "$want_deletes" ] || fail "routes deleted after the kill:
$deletes
want:
$want_deletes"
    [ -e "$JOURNAL" ] && fail "the host journal is left after the stop: $(cat "$JOURNAL")"
  fi
fi

bt_find_secrets "$W/secrets" "$APP/run.log" "$APP/rejected.log" "$APP/debug.log" "$W/calls/calls.log" "$W/out" "$W/err" \
  "$W/pipe.err" "$W/show.out" "$B/debug.log" "$B/out.log" >/dev/null || fail "a secret key is in a log"

bt_wine_stop "$PREFIX"
step "done"
bt_verdict windows_tunnel_wine
