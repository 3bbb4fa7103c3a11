#!/usr/bin/env bash
# A real tunnel between two network namespaces, obfuscation on (junk, padding
# of every message kind, message-type ranges, a decoy), driven end to end:
#
#   - ping both ways, then a TCP transfer of several megabytes whose SHA-256
#     must match on arrival;
#   - `show` prints the interface, the obfuscation settings and the peer
#     with its handshake and its transfer in units; run as nobody it
#     refuses with a permission error that says to run it as root; once
#     the tunnel has stopped it says the tunnel is not running;
#   - a transport datagram captured on the wire and sent again is dropped:
#     nothing more reaches the receiver's adapter and its peer's endpoint
#     stays where it was;
#   - a peer restarts: a new handshake, traffic again;
#   - roaming: one side's address changes; traffic from the new address goes
#     through and the other side's `get` names the new endpoint;
#   - a wrong peer key: no tunnel, both processes alive and answering;
#   - malformed control requests that carry key material get an errno and
#     no echo of the key;
#   - SIGTERM: status 0, routes deleted, adapter and control socket gone;
#   - no private or pre-shared key, in Base64 or hexadecimal, in any log,
#     output or reply.
#
#   bash tests/e2e/tunnel_e2e.sh [BINARY | BUILD_DIR]
#
# Without an argument the binary is $BT_LINUX_BUILD/brenskal-tunnel. Exits 0
# when everything holds, 77 when it cannot run here (not root, no
# /dev/net/tun, no binary), 1 otherwise. Every wait is bounded; the
# namespaces go whatever happens.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl dumpcap ping setpriv

W="$(mktemp -d /tmp/bt-e2e.XXXXXX)"
A="$W/a"; B="$W/b"
# A copy of the binary that an unprivileged user may run ($W is root's).
OPEN="$(mktemp -d /tmp/bt-e2e-open.XXXXXX)"
cleanup() {
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$B/debug.log" "$A/out.log" "$B/out.log"
  rm -rf "$W" "$OPEN"
}
bt_on_exit cleanup
alive() { kill -0 "$1" 2>/dev/null; }

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
# A veth pair hands segmentation-offload packets to the other side whole, so
# a capture on it would show the datagrams sent in one such packet as one;
# with a single segment allowed the kernel cuts them first, as a physical
# link carries them.
ip -n "$BT_NS_A" link set bt-veth-a gso_max_segs 1 && ip -n "$BT_NS_B" link set bt-veth-b gso_max_segs 1 ||
  { echo "FAIL: cannot limit segmentation offload on the veth pair"; exit 1; }

# --- keys and configurations ------------------------------------------------
{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
{ read -r PRIV_X; read -r PUB_X; } < <(bt_keypair)  # a stranger's key pair
PSK="$(bt_psk)"
[ -n "$PRIV_A" ] && [ -n "$PUB_B" ] && [ -n "$PUB_X" ] && [ -n "$PSK" ] ||
  { echo "FAIL: key generation"; exit 1; }
bt_secret_forms "$PRIV_A" "$PRIV_B" "$PRIV_X" "$PSK" >"$W/secrets"

TUN_A=10.77.0.1; TUN_B=10.77.0.2
PORT_A=51820; PORT_B=51821
mkdir -p "$A" "$B"
bt_write_config "$A/tunnel.conf" "$PRIV_A" "$PORT_A" "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:$PORT_B" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" "$PORT_B" "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:$PORT_A" "$TUN_A/32"
bt_write_config "$B/wrong.conf" "$PRIV_B" "$PORT_B" "$TUN_B/24" "$PUB_X" "$PSK" "$BT_ADDR_A:$PORT_A" "$TUN_A/32"

start_a() {
  bt_instance_start "$BT_NS_A" "$A" "$target" "$A/tunnel.conf"; PID_A=$BT_LAST_PID
  bt_instance_wait_running "$A" "$PID_A" 15 || { echo "FAIL: A did not reach RUNNING"; exit 1; }
}
start_b() {  # start_b CONF
  bt_instance_start "$BT_NS_B" "$B" "$target" "$1"; PID_B=$BT_LAST_PID
  bt_instance_wait_running "$B" "$PID_B" 15 || { echo "FAIL: B did not reach RUNNING"; exit 1; }
}
# get_of DIR: the `get` reply; its shown form (keys hidden, as the demo
# prints it) is kept for the secrets check.
n_get=0
get_of() {
  n_get=$((n_get + 1))
  bt_get "$1" | tee >(bt_hide_keys >"$W/get.$n_get")
}
handshake_of() { get_of "$1" | awk -F= '/^last_handshake_time_(n?sec)=/ { printf "%s.", $2 } END { print "" }'; }
# cap_start NS IFACE FILE: captures UDP on IFACE into FILE (classic pcap);
# returns when the capture runs. cap_stop ends it.
cap_start() {
  ip netns exec "$1" dumpcap -q -P -i "$2" -f udp -a duration:30 -w "$3" >"$3.log" 2>&1 &
  CAP_PID=$!
  for _ in $(seq 100); do [ -s "$3" ] && break; sleep 0.1; done
  sleep 0.5
}
cap_stop() { sleep 0.3; kill -INT "$CAP_PID" 2>/dev/null; wait "$CAP_PID" 2>/dev/null; }
# le32 HEX OFFSET: the little-endian 32-bit value at byte OFFSET.
le32() { local h="${1:$((2 * $2)):8}"; echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
tun_rx_packets() { ip netns exec "$1" cat "/sys/class/net/$BT_ADAPTER/statistics/rx_packets" 2>/dev/null; }

step "start both ends"
start_a
start_b "$B/tunnel.conf"

# --- ping both ways ---------------------------------------------------------
step "ping both ways"
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "A cannot reach B through the tunnel"
ip netns exec "$BT_NS_B" ping -n -q -c 3 -i 0.2 -W 2 "$TUN_A" >/dev/null || fail "B cannot ping A"
ip netns exec "$BT_NS_A" ping -n -q -c 3 -i 0.2 -W 2 "$TUN_B" >/dev/null || fail "A cannot ping B"
g="$(get_of "$A")"
[ "$(bt_get_field last_handshake_time_sec <<<"$g")" != 0 ] || fail "A shows no handshake: $(bt_hide_keys <<<"$g")"
[ "$(bt_get_field rx_bytes <<<"$g")" -gt 0 ] 2>/dev/null || fail "A received no bytes"
[ "$(bt_get_field tx_bytes <<<"$g")" -gt 0 ] 2>/dev/null || fail "A sent no bytes"

# --- a TCP transfer with a checksum -----------------------------------------
step "TCP transfer"
bt_tcp_transfer "$BT_NS_A" "$BT_NS_B" "$TUN_B" 8 "$W"

# --- show ---------------------------------------------------------------------
step "show"
bt_show "$BT_NS_A" "$A" >"$W/show.out" 2>"$W/show.err"
st=$?
[ "$st" = 0 ] && [ ! -s "$W/show.err" ] || fail "show ended with $st: $(cat "$W/show.err")"
# A sent the 8 MiB; what it received (acknowledgements) may be in any unit.
bt_expect_show "$W/show.out" "$BT_ADAPTER" "$PUB_A" "$PORT_A" "$PUB_B" "$BT_ADDR_B:$PORT_B" "$TUN_B/32"
[ "$(grep -c '^peer: ' "$W/show.out")" = 1 ] && [ "$(grep -c '^  latest handshake: ' "$W/show.out")" = 1 ] ||
  fail "show lists other than one peer with one handshake"
# As nobody: the socket and its folder are root's.
cp "$target" "$OPEN/brenskal-tunnel" && chmod 0755 "$OPEN" "$OPEN/brenskal-tunnel" ||
  fail "cannot copy the binary for nobody"
bt_show "$BT_NS_A" "$A" setpriv --reuid=65534 --regid=65534 --clear-groups "$OPEN/brenskal-tunnel" \
  >"$W/show-nobody.out" 2>"$W/show-nobody.err"
st=$?
want="ERROR: permission denied: only root can read the tunnel $BT_ADAPTER; run it as root"
want+=" (connect /var/run/wireguard/$BT_ADAPTER.sock: permission denied)"
[ "$st" = 1 ] && [ "$(cat "$W/show-nobody.err")" = "$want" ] && [ ! -s "$W/show-nobody.out" ] ||
  fail "show as nobody ended with $st: $(cat "$W/show-nobody.err" "$W/show-nobody.out")"

# --- a replayed transport datagram is dropped -------------------------------
step "replay"
cap_start "$BT_NS_B" bt-veth-b "$W/replay.pcap"
rx0="$(tun_rx_packets "$BT_NS_B")"
ip netns exec "$BT_NS_A" ping -n -q -c 3 -i 0.2 -W 2 -s 1000 "$TUN_B" >/dev/null || fail "ping before the replay"
cap_stop
# The counter the replay check relies on does count what B's device delivers.
[ "$(tun_rx_packets "$BT_NS_B")" -ge $((rx0 + 3)) ] 2>/dev/null ||
  fail "B's adapter counted $rx0 -> $(tun_rx_packets "$BT_NS_B") packets for 3 pings"
datagram="$(perl "$BT_TOOL" pcap-pick "$W/replay.pcap" "$BT_ADDR_A" "$PORT_B")"
if [ "${#datagram}" -lt 2000 ]; then
  fail "no transport datagram captured ($(cat "$W/replay.pcap.log"))"
else
  # S4 random bytes, then a type value from H4 where plain WireGuard has 4.
  in_range "$(le32 "$datagram" 16)" 4050607 4059999 || fail "transport type value not in H4: ${datagram:0:48}"
  before="$(tun_rx_packets "$BT_NS_B")"
  ep_before="$(get_of "$B" | bt_get_field endpoint)"
  for _ in 1 2 3; do
    ip netns exec "$BT_NS_A" perl "$BT_TOOL" udp-send "$BT_ADDR_B" "$PORT_B" "$datagram" "$BT_ADDR_A" ||
      fail "could not send the replayed datagram"
  done
  sleep 1
  after="$(tun_rx_packets "$BT_NS_B")"
  [ -n "$before" ] && [ "$before" = "$after" ] ||
    fail "replayed datagram reached B's adapter (rx_packets $before -> $after)"
  ep_after="$(get_of "$B" | bt_get_field endpoint)"
  [ "$ep_before" = "$ep_after" ] || fail "replayed datagram moved B's endpoint: $ep_before -> $ep_after"
  alive "$PID_B" || fail "B died on the replayed datagram"
  # And the tunnel still works after it.
  ip netns exec "$BT_NS_A" ping -n -q -c 2 -i 0.2 -W 2 "$TUN_B" >/dev/null || fail "no traffic after the replay"
fi

# --- a peer restart -----------------------------------------------------------
step "peer restart"
hs_before="$(handshake_of "$A")"
bt_netns_stop_instance "$PID_B" 15 || fail "B did not stop on SIGTERM"
[ "$BT_STOP_STATUS" = 0 ] || fail "B ended with status $BT_STOP_STATUS"
cap_start "$BT_NS_A" bt-veth-a "$W/restart.pcap"
start_b "$B/tunnel.conf"
# B knows nothing of the old session: its own traffic starts a handshake.
bt_ping_until "$BT_NS_B" "$TUN_A" 15 || fail "no traffic from B after its restart"
cap_stop
# On the wire, B's first handshake is: the I1 decoy (40 bytes beginning
# c0 ff ee 00), Jc = 4 junk datagrams of Jmin to Jmax bytes, the initiation
# behind S1 = 21 bytes with a type from H1; A answers with a response behind
# S2 = 37 bytes with a type from H2.
mapfile -t from_b < <(perl "$BT_TOOL" pcap-list "$W/restart.pcap" "$BT_ADDR_B" "$PORT_A")
mapfile -t from_a < <(perl "$BT_TOOL" pcap-list "$W/restart.pcap" "$BT_ADDR_A" "$PORT_B")
wire_ok=1
if [ "${#from_b[@]}" -lt 7 ] || [ "${#from_a[@]}" -lt 1 ]; then
  wire_ok=0
else
  [[ "${from_b[0]}" == "40 c0ffee00"* ]] || wire_ok=0
  for i in 1 2 3 4; do in_range "${from_b[$i]%% *}" 40 90 || wire_ok=0; done
  [ "${from_b[5]%% *}" = 169 ] && in_range "$(le32 "${from_b[5]#* }" 21)" 1020304 1020999 || wire_ok=0
  # (A may have had a keepalive of the old session under way first.)
  response=""
  for d in "${from_a[@]}"; do [ "${d%% *}" = 129 ] && { response="${d#* }"; break; }; done
  [ -n "$response" ] && in_range "$(le32 "$response" 37)" 2030405 2030999 || wire_ok=0
fi
if [ "$wire_ok" -ne 1 ]; then
  fail "handshake on the wire is not as configured; from B: $(printf '%s\n' "${from_b[@]:0:7}" | cut -c1-40 | paste -sd' ')" \
       "; from A: $(printf '%s\n' "${from_a[@]:0:2}" | cut -c1-40 | paste -sd' ')"
fi
ip netns exec "$BT_NS_A" ping -n -q -c 2 -i 0.2 -W 2 "$TUN_B" >/dev/null || fail "no traffic from A after B's restart"
hs_after="$(handshake_of "$A")"
[ "$hs_before" != "$hs_after" ] || fail "A shows no new handshake after B's restart ($hs_after)"
[ "$(get_of "$B" | bt_get_field last_handshake_time_sec)" != 0 ] || fail "B shows no handshake after its restart"

# --- roaming ------------------------------------------------------------------
step "roaming"
NEW_ADDR_A=192.0.2.11
ip -n "$BT_NS_A" address del "$BT_ADDR_A/$BT_LINK_PREFIX" dev bt-veth-a &&
  ip -n "$BT_NS_A" address add "$NEW_ADDR_A/$BT_LINK_PREFIX" dev bt-veth-a ||
  fail "cannot move A's address"
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "no traffic from A's new address"
ep="$(get_of "$B" | bt_get_field endpoint)"
[ "$ep" = "$NEW_ADDR_A:$PORT_A" ] || fail "B's endpoint for A is $ep, want $NEW_ADDR_A:$PORT_A"
ip netns exec "$BT_NS_B" ping -n -q -c 2 -i 0.2 -W 2 "$TUN_A" >/dev/null || fail "B cannot reach A at its new address"

# --- a wrong peer key ---------------------------------------------------------
step "wrong peer key"
bt_netns_stop_instance "$PID_B" 15 || fail "B did not stop on SIGTERM"
start_b "$B/wrong.conf"
if ip netns exec "$BT_NS_A" ping -n -q -c 3 -i 0.5 -W 1 "$TUN_B" >/dev/null 2>&1; then
  fail "A reached B although B expects another peer"
fi
if ip netns exec "$BT_NS_B" ping -n -q -c 2 -i 0.5 -W 1 "$TUN_A" >/dev/null 2>&1; then
  fail "B reached A with a peer key A does not hold"
fi
alive "$PID_A" || fail "A died facing a wrong peer"
alive "$PID_B" || fail "B died facing a wrong peer"
grep -qx "errno=0" <(get_of "$A") || fail "A does not answer get"
g="$(get_of "$B")"
grep -qx "errno=0" <<<"$g" || fail "B does not answer get"
[ "$(bt_get_field last_handshake_time_sec <<<"$g")" = 0 ] || fail "B completed a handshake with a wrong key"

# --- key material in malformed requests ---------------------------------------
step "malformed requests"
HEX_A="$(bt_b64_hex "$PRIV_A")"
r="$(bt_uapi "$A" "set=1"$'\n'"$HEX_A"$'\n\n')"
[ "$r" = "errno=-71" ] || fail "a line without '=' got: $r"
r="$(bt_uapi "$A" "set=1"$'\n'"private_key=${HEX_A}0"$'\n\n')"
[ "$r" = "errno=-22" ] || fail "an overlong private key got: $r"
r="$(bt_uapi "$A" "set=1"$'\n'"preshared_key=$HEX_A"$'\n\n')"
[ "$r" = "errno=-22" ] || fail "a peer key before any peer got: $r"
# A configuration-file line sent as is: the Base64 key ends in "=", so the
# whole key lands in the key word.
r="$(bt_uapi "$A" "set=1"$'\n'"PrivateKey: $PRIV_A"$'\n\n')"
[ "$r" = "errno=-22" ] || fail "a configuration-file line got: $r"
bt_uapi "$A" "$HEX_A"$'\n' >"$W/reply.badop" 2>&1  # no reply: the connection is closed
grep -qx "errno=0" <(get_of "$A") || fail "A does not answer get after the malformed requests"

# --- stop on SIGTERM ----------------------------------------------------------
step "SIGTERM"
bt_netns_stop_instance "$PID_A" 15 || fail "A did not stop within 15 s of SIGTERM"
[ "$BT_STOP_STATUS" = 0 ] || fail "A ended with status $BT_STOP_STATUS"
bt_instance_log "$A" >"$W/a-last-run.log"
grep -q "vpnService: stopping" "$W/a-last-run.log" || fail "A's log has no stopping line"
grep -qE "ip -4 route del $TUN_B/32 dev $BT_ADAPTER -> .*\(err=<nil>\)" "$W/a-last-run.log" ||
  fail "A did not delete its tunnel route"
grep -q "Device closed" "$W/a-last-run.log" || fail "A's device did not report closed"
ip -n "$BT_NS_A" route show | grep -q "$TUN_B" && fail "a tunnel route is left in A: $(ip -n "$BT_NS_A" route show)"
ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "A's adapter is left behind"
[ -e "$A/run/$BT_ADAPTER.sock" ] && fail "A's control socket is left behind"
bt_show "$BT_NS_A" "$A" >"$W/show-stopped.out" 2>"$W/show-stopped.err"
st=$?
[ "$st" = 1 ] && [ "$(cat "$W/show-stopped.err")" = "ERROR: the tunnel $BT_ADAPTER is not running" ] ||
  fail "show of a stopped tunnel ended with $st: $(cat "$W/show-stopped.err" "$W/show-stopped.out")"
bt_netns_stop_instance "$PID_B" 15 || fail "B did not stop within 15 s of SIGTERM"
[ "$BT_STOP_STATUS" = 0 ] || fail "B ended with status $BT_STOP_STATUS"
[ -e "$B/run/$BT_ADAPTER.sock" ] && fail "B's control socket is left behind"

# --- secrets --------------------------------------------------------------------
step "secrets"
leaks="$(bt_find_secrets "$W/secrets" "$A/debug.log" "$B/debug.log" "$A/out.log" "$B/out.log" \
           "$W"/get.* "$W"/reply.* "$W"/show*.out "$W"/*.err "$W"/*.pcap.log)" || fail "key material in: $leaks"
grep -q "Sending handshake initiation" "$A/debug.log" "$B/debug.log" || fail "no handshake in the logs"

step "done"
bt_verdict tunnel_e2e
