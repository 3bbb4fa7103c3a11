#!/usr/bin/env bash
# The Windows engine under Wine against a Linux instance of the tunnel, with
# real traffic, obfuscation on:
#
#   namespace A: Wine (its own prefix, its wineserver started in A) running
#     bt_wintun_engine.exe, the service run loop with the Windows pieces: the
#     adapter through the stand-in wintun.dll beside it, the standard-socket
#     transport, the obfuscated configuration applied through IpcSet. The
#     stand-in carries the adapter's packets over UDP on A's 127.0.0.1 to
#     bt_wintun_bridge, which moves them to and from a Linux TUN interface
#     in A that holds the Windows side's tunnel address.
#   namespace B: the Linux tunnel (brenskal-tunnel service).
#
# Checked: the adapter is made with its name and tunnel type and the
# library's messages reach debug.log; a handshake and pings both ways; a TCP
# transfer of a few megabytes each way whose SHA-256 matches; B's `get`
# shows the handshake and the byte counters; no secret in any log; a line
# on the engine's standard input stops it with status 0 and the adapter is
# released; the library refusing the session ends the engine with status 1
# and the adapter gone again; a corrupt receive ring closes the device and
# ends the run loop. The engine's own `get` over its control pipe (through
# bt_pipe_client.exe under the same prefix) shows the handshake and the
# byte counters.
#
#   bash tests/e2e/wintun_wine_e2e.sh
#
# Uses $BT_WINDOWS_BUILD (bt_wintun_engine.exe, wintun.dll, bt_pipe_client.exe,
# bt_standin.exe for netsh and route) and
# $BT_LINUX_BUILD (brenskal-tunnel, bt_wintun_bridge). Exits 0 when
# everything holds, 77 when it cannot run here (not root, no Wine, no
# builds), 1 otherwise. Every wait is bounded; the namespaces and the Wine
# processes go whatever happens.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"
. "$E2E_DIR/lib_wine.sh"

LINUX_BUILD="${BT_LINUX_BUILD:-$E2E_DIR/../../build/linux}"
WINDOWS_BUILD="${BT_WINDOWS_BUILD:-$E2E_DIR/../../build/windows}"
bt_wine_tunnel_require "$LINUX_BUILD/brenskal-tunnel" "$LINUX_BUILD/bt_wintun_bridge" \
  "$WINDOWS_BUILD/bt_wintun_engine.exe" "$WINDOWS_BUILD/wintun.dll" "$WINDOWS_BUILD/bt_pipe_client.exe" \
  "$WINDOWS_BUILD/bt_standin.exe"

W="$(mktemp -d /tmp/bt-wine-e2e.XXXXXX)"
WIN="$W/win"; B="$W/b"
PREFIX="$W/prefix"
BRIDGE_PORT=40555
BRIDGE_IF=bt-wintun
ENGINE_PID=; BRIDGE_PID=
trap '' PIPE  # a stop request to an engine that is gone fails rather than ending the script

cleanup() {
  exec 7>&- 8>&- 2>/dev/null
  bt_wine_stop "$PREFIX"
  for pid in $ENGINE_PID $BRIDGE_PID; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  bt_netns_teardown
  bt_failed && bt_show_logs "$WIN/debug.log" "$WIN/out.log" "$B/debug.log" "$B/out.log" "$W/bridge.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_wine_tunnel_setup "$WINDOWS_BUILD" "$PREFIX" "$W/wineboot.log"

# --- keys and configurations ----------------------------------------------------
{ read -r PRIV_W; read -r PUB_W; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
[ -n "$PRIV_W" ] && [ -n "$PUB_B" ] && [ -n "$PSK" ] || { echo "FAIL: key generation"; exit 1; }
bt_secret_forms "$PRIV_W" "$PRIV_B" "$PSK" >"$W/secrets"

TUN_W=10.78.0.1; TUN_B=10.78.0.2
PORT_W=51830; PORT_B=51831
mkdir -p "$WIN" "$B"
bt_write_config "$WIN/tunnel.conf" "$PRIV_W" "$PORT_W" "$TUN_W/24" "$PUB_B" "$PSK" "$BT_ADDR_B:$PORT_B" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" "$PORT_B" "$TUN_B/24" "$PUB_W" "$PSK" "$BT_ADDR_A:$PORT_W" "$TUN_W/32"
cp "$WINDOWS_BUILD/bt_wintun_engine.exe" "$WINDOWS_BUILD/wintun.dll" "$WINDOWS_BUILD/bt_pipe_client.exe" "$WIN/"
# The host network step needs netsh and route that answer (Wine's netsh
# prints nothing, and Wine has no route): the recording stand-ins, beside
# the engine where CreateProcessW looks first, and route.exe in the system
# folder for `route print`, which goes through cmd and the search path.
cp "$WINDOWS_BUILD/bt_standin.exe" "$WIN/netsh.exe" && cp "$WINDOWS_BUILD/bt_standin.exe" "$WIN/route.exe" &&
  cp "$WINDOWS_BUILD/bt_standin.exe" "$PREFIX/drive_c/windows/system32/route.exe" ||
  { echo "FAIL: cannot place the netsh and route stand-ins"; exit 1; }

# --- the bridge: the Windows adapter's packets on a Linux interface in A ------------
step "bridge"
bt_wintun_bridge_start "$LINUX_BUILD" "$BRIDGE_IF" "$BRIDGE_PORT" "$TUN_W/24" "$W/bridge.log"

# --- without wintun.dll beside it -----------------------------------------------------
# The first Wine process of the run, so the prefix's wineserver starts in A.
step "engine without wintun.dll"
mkdir -p "$W/nodll"
cp "$WINDOWS_BUILD/bt_wintun_engine.exe" "$W/nodll/"
ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" \
  timeout -k 5 90 wine "$W/nodll/bt_wintun_engine.exe" "$(bt_winpath "$WIN/tunnel.conf")" </dev/null >"$W/nodll/out.log" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "without wintun.dll the engine ended with status $rc, want 1"
grep -q 'vpnService: CreateTUN error: Error creating interface: Error loading wintun.dll DLL: Unable to load library: .' \
  "$W/nodll/debug.log" || fail "without wintun.dll: $(grep CreateTUN "$W/nodll/debug.log")"
grep -q 'vpnService: IpcSet\|vpnService: device UP' "$W/nodll/debug.log" && fail "without wintun.dll the engine went on"

# --- the library refuses the session: the adapter goes again ---------------------------
step "session refused"
ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" BT_WINTUN_STANDIN_FAIL_SESSION=31 \
  timeout -k 5 90 wine "$WIN/bt_wintun_engine.exe" "$(bt_winpath "$WIN/tunnel.conf")" </dev/null >"$WIN/out.log" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "with the session refused the engine ended with status $rc, want 1"
grep -q 'vpnService: CreateTUN error: Error starting session: .' "$WIN/debug.log" ||
  fail "with the session refused: $(grep CreateTUN "$WIN/debug.log")"
grep -q 'Removed adapter BrenSkalVPN$' "$WIN/debug.log" || fail "with the session refused the adapter stayed"
mv "$WIN/debug.log" "$WIN/refused.log"

# --- the Windows engine under Wine in A; a line on its input is the stop request ----
step "Windows engine under Wine"
mkfifo "$W/engine.in"
(
  exec ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" BT_WINTUN_STANDIN_PORT="$BRIDGE_PORT" \
    wine "$WIN/bt_wintun_engine.exe" "$(bt_winpath "$WIN/tunnel.conf")"
) <"$W/engine.in" >"$WIN/out.log" 2>&1 &
ENGINE_PID=$!
exec 7>"$W/engine.in"
if ! bt_wait_for_line "$WIN/debug.log" 'vpnService: RUNNING' 90; then
  echo "FAIL: the Windows engine did not reach RUNNING"; exit 1
fi
grep -q 'Created adapter BrenSkalVPN (tunnel type WireGuard)$' "$WIN/debug.log" ||
  fail "the library's message about the adapter is not in debug.log"
grep -q 'Bridging packets over 127.0.0.1' "$WIN/debug.log" || fail "the stand-in did not bridge"
# Every Windows process of this run lives in A, its wineserver too.
bt_wineserver_in_ns "$PREFIX" "$BT_NS_A" || fail "the wineserver of this run is not in namespace A"

# --- the Linux end in B ------------------------------------------------------------
step "Linux tunnel"
bt_instance_start "$BT_NS_B" "$B" "$LINUX_BUILD/brenskal-tunnel" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$B" "$PID_B" 15 || { echo "FAIL: B did not reach RUNNING"; exit 1; }

# --- handshake and pings -------------------------------------------------------------
step "ping both ways"
bt_ping_until "$BT_NS_A" "$TUN_B" 30 || fail "the Windows side cannot reach B through the tunnel"
ip netns exec "$BT_NS_B" ping -n -q -c 3 -i 0.2 -W 2 "$TUN_W" >/dev/null || fail "B cannot ping the Windows side"
ip netns exec "$BT_NS_A" ping -n -q -c 3 -i 0.2 -W 2 -s 1300 "$TUN_B" >/dev/null || fail "large pings fail"

# --- TCP both ways with a checksum ---------------------------------------------------------
step "TCP Windows -> Linux"
bt_tcp_transfer "$BT_NS_A" "$BT_NS_B" "$TUN_B" 4 "$W"
step "TCP Linux -> Windows"
bt_tcp_transfer "$BT_NS_B" "$BT_NS_A" "$TUN_W" 4 "$W"

# --- what each side reports ----------------------------------------------------------------
step "get"
g="$(bt_get "$B")"
[ "$(bt_get_field last_handshake_time_sec <<<"$g")" != 0 ] || fail "B shows no handshake: $(bt_hide_keys <<<"$g")"
[ "$(bt_get_field rx_bytes <<<"$g")" -gt $((4 * 1024 * 1024)) ] 2>/dev/null || fail "B's rx_bytes is too small"
[ "$(bt_get_field tx_bytes <<<"$g")" -gt $((4 * 1024 * 1024)) ] 2>/dev/null || fail "B's tx_bytes is too small"
grep -q "^endpoint=$BT_ADDR_A:$PORT_W$" <<<"$g" || fail "B's peer endpoint is not the Windows engine's"

# The engine's own `get` over its control pipe, from a Windows client under
# the same prefix (so the same wineserver, which holds the pipe) in A. The
# reply carries the private key by the protocol's design; it stays in a
# variable, is shown only with the keys hidden and must not reach any log.
if grep -q 'vpnService: UAPIListen error' "$WIN/debug.log"; then
  fail "the engine has no control pipe: $(grep 'UAPIListen error' "$WIN/debug.log")"
else
  wg="$(printf 'get=1\n\n' | ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" \
          timeout -k 5 60 wine "$WIN/bt_pipe_client.exe" BrenSkalVPN 10 2>"$W/pipe.err")"
  rc=$?
  if [ "$rc" != 0 ]; then
    fail "get over the control pipe ended with status $rc: $(cat "$W/pipe.err")"
  else
    [ "$(bt_get_field errno <<<"$wg")" = 0 ] || fail "the engine's get failed: $(bt_hide_keys <<<"$wg")"
    grep -qx "public_key=$(bt_b64_hex "$PUB_B")" <<<"$wg" || fail "the engine's get does not show B as its peer"
    [ "$(bt_get_field last_handshake_time_sec <<<"$wg")" -gt 0 ] 2>/dev/null ||
      fail "the engine's get shows no handshake: $(bt_hide_keys <<<"$wg")"
    [ "$(bt_get_field rx_bytes <<<"$wg")" -gt $((4 * 1024 * 1024)) ] 2>/dev/null || fail "the engine's rx_bytes is too small"
    [ "$(bt_get_field tx_bytes <<<"$wg")" -gt $((4 * 1024 * 1024)) ] 2>/dev/null || fail "the engine's tx_bytes is too small"
    grep -q "^endpoint=$BT_ADDR_B:$PORT_B$" <<<"$wg" || fail "the engine's peer endpoint is not B's"
    [ "$(bt_get_field private_key <<<"$wg")" = "$(bt_b64_hex "$PRIV_W")" ] ||
      fail "the engine's get does not give its own private key back as the protocol has it"
  fi
  grep -qF -f "$W/secrets" "$W/pipe.err" && fail "a secret key is on the pipe client's error output"
  # Wine enforces no access list on pipes: a non-administrator client would
  # get in here, so that refusal is not checked under Wine.
  echo "skip: the pipe's administrator-only access (Wine enforces no pipe access lists)"
fi

# --- stop ------------------------------------------------------------------------------------
step "stop"
# A line on its input is the stop request (the end of the input would be
# too, but the instances started since hold the pipe open as well).
echo stop >&7
bt_netns_wait_instance "$ENGINE_PID" 30 || fail "the engine did not stop when asked on its input"
[ "$BT_STOP_STATUS" = 0 ] || fail "the engine ended with status $BT_STOP_STATUS"
ENGINE_PID=
grep -q 'vpnService: stopping' "$WIN/debug.log" || fail "no stop line in the engine's log"
grep -q 'Removed adapter BrenSkalVPN$' "$WIN/debug.log" || fail "the adapter was not released"
grep -q 'Device closed' "$WIN/debug.log" || fail "the device did not close"
bt_netns_stop_instance "$PID_B" || fail "B did not stop"

# --- a corrupt ring closes the device, and the run loop ends -----------------------------
step "corrupt ring"
mv "$WIN/debug.log" "$WIN/run.log"
mkfifo "$W/engine2.in"
(
  exec ip netns exec "$BT_NS_A" "${BT_WINE_ENV[@]}" WINEPREFIX="$PREFIX" BT_WINTUN_STANDIN_PORT="$BRIDGE_PORT" \
    BT_WINTUN_STANDIN_CORRUPT_AFTER=0 wine "$WIN/bt_wintun_engine.exe" "$(bt_winpath "$WIN/tunnel.conf")"
) <"$W/engine2.in" >"$WIN/out2.log" 2>&1 &
ENGINE_PID=$!
exec 8>"$W/engine2.in"  # held open: the end of its input would be a stop request
bt_wait_for_line "$WIN/debug.log" 'vpnService: RUNNING' 90 || fail "the engine did not come up again"
ip netns exec "$BT_NS_A" ping -n -q -c 1 -W 1 "$TUN_B" >/dev/null 2>&1  # its packet arrives corrupt
bt_netns_wait_instance "$ENGINE_PID" 30 || fail "a corrupt ring did not end the engine"
[ "$BT_STOP_STATUS" = 0 ] || fail "after a corrupt ring the engine ended with status $BT_STOP_STATUS"
ENGINE_PID=
grep -q 'Failed to read packet from TUN device: Send ring corrupt$' "$WIN/debug.log" ||
  fail "no read failure for the corrupt ring"
grep -q 'vpnService: device closed' "$WIN/debug.log" || fail "the run loop did not see the device close"
grep -q 'Removed adapter BrenSkalVPN$' "$WIN/debug.log" || fail "after a corrupt ring the adapter stayed"

bt_find_secrets "$W/secrets" "$WIN/debug.log" "$WIN/run.log" "$WIN/refused.log" "$WIN/out.log" "$WIN/out2.log" "$B/debug.log" "$B/out.log" >/dev/null ||
  fail "a secret key is in a log"

bt_wine_stop "$PREFIX"
step "done"
bt_verdict wintun_wine_e2e
