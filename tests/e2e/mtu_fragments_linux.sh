#!/usr/bin/env bash
# The adapter's default MTU keeps the tunnel's datagrams whole on 1500-byte
# links: two tunnels in namespaces joined by a 1500-byte veth pair, over
# IPv4 and over IPv6 endpoints, with the transport padding S4 at 0 and at
# 23 and no MTU key, carry a TCP transfer (checksummed) without one IP
# fragment in either namespace (the kernel's own counters). The adapter
# takes 1420 less S4, and the log says which MTU it chose. As a control,
# the same transfer with MTU = 1420 given and S4 = 23 must fragment, which
# shows the counters see what they are meant to.
#
#   bash tests/e2e/mtu_fragments_linux.sh [BINARY | BUILD_DIR]
#
# Exits 0 when everything holds, 77 when it cannot run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"
bt_tunnel_require perl openssl ping

W="$(mktemp -d /tmp/bt-mtu.XXXXXX)"
A="$W/a"; B="$W/b"
cleanup() {
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log" "$B/debug.log" "$A/out.log" "$B/out.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
V6_A=2001:db8:77::1; V6_B=2001:db8:77::2
ip -n "$BT_NS_A" address add "$V6_A/64" dev bt-veth-a nodad &&
  ip -n "$BT_NS_B" address add "$V6_B/64" dev bt-veth-b nodad ||
  { echo "FAIL: cannot give the veth pair IPv6 addresses"; exit 1; }
for ns in "$BT_NS_A" "$BT_NS_B"; do
  [ "$(ip netns exec "$ns" cat /sys/class/net/bt-veth-${ns##*-}/mtu)" = 1500 ] ||
    { echo "FAIL: the veth link's MTU is not 1500"; exit 1; }
done

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
[ -n "$PRIV_A" ] && [ -n "$PUB_B" ] || { echo "FAIL: key generation"; exit 1; }
TUN_A=10.77.0.1; TUN_B=10.77.0.2
mkdir -p "$A" "$B"

# frag_count NS: every fragment the namespace made or took in, both families.
frag_count() {
  ip netns exec "$1" awk '
    /^Ip: [0-9]/ { for (i = 2; i <= NF; i++) v[i] = $i }
    /^Ip: [A-Za-z]/ { for (i = 2; i <= NF; i++) n[i] = $i }
    $1 == "Ip6FragCreates" || $1 == "Ip6ReasmReqds" { s += $2 }
    END { for (i in n) if (n[i] == "FragCreates" || n[i] == "ReasmReqds") s += v[i]; print s + 0 }
  ' /proc/net/snmp /proc/net/snmp6
}

# conf FILE PRIV PORT ADDR PEER ENDPOINT ALLOWED S4 [MTU]: the shared
# obfuscation with S4 replaced, and MTU when given.
conf() {
  local file="$1" s4="$8" mtu="${9:-}"
  bt_write_config "$file" "$2" "$3" "$4" "$5" "" "$6" "$7"
  sed -i "s/^S4 = .*/S4 = $s4/" "$file"
  [ -z "$mtu" ] || sed -i "s/^\[Interface\]\$/[Interface]\nMTU = $mtu/" "$file"
}

# run_case NAME FAMILY S4 MTU WANT_FRAGMENTS: one pair up, a transfer each
# way, the fragment counters compared before and after.
run_case() {
  local name="$1" family="$2" s4="$3" mtu="$4" want="$5" ep_a ep_b before after want_mtu pid_a pid_b
  step "$name"
  if [ "$family" = 6 ]; then ep_a="[$V6_A]:51820"; ep_b="[$V6_B]:51821"
  else ep_a="$BT_ADDR_A:51820"; ep_b="$BT_ADDR_B:51821"; fi
  conf "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "$ep_b" "$TUN_B/32" "$s4" "$mtu"
  conf "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$ep_a" "$TUN_A/32" "$s4" "$mtu"
  bt_instance_start "$BT_NS_A" "$A" "$target" "$A/tunnel.conf"; pid_a=$BT_LAST_PID
  bt_instance_start "$BT_NS_B" "$B" "$target" "$B/tunnel.conf"; pid_b=$BT_LAST_PID
  if ! bt_instance_wait_running "$A" "$pid_a" 15 || ! bt_instance_wait_running "$B" "$pid_b" 15; then
    fail "$name: the tunnel did not start"
    bt_netns_stop_instance "$pid_a"; bt_netns_stop_instance "$pid_b"
    return
  fi
  want_mtu="${mtu:-$((1420 - s4))}"
  [ "$(ip netns exec "$BT_NS_A" cat "/sys/class/net/$BT_ADAPTER/mtu")" = "$want_mtu" ] ||
    fail "$name: adapter MTU $(ip netns exec "$BT_NS_A" cat "/sys/class/net/$BT_ADAPTER/mtu"), want $want_mtu"
  bt_instance_log "$A" | grep -q "vpnService: adapter MTU $want_mtu[:,]" ||
    fail "$name: no log line with the adapter's MTU $want_mtu"
  bt_ping_until "$BT_NS_A" "$TUN_B" 15 || fail "$name: no traffic through the tunnel"
  before=$(($(frag_count "$BT_NS_A") + $(frag_count "$BT_NS_B")))
  bt_tcp_transfer "$BT_NS_A" "$BT_NS_B" "$TUN_B" 8 "$W"
  bt_tcp_transfer "$BT_NS_B" "$BT_NS_A" "$TUN_A" 8 "$W"
  after=$(($(frag_count "$BT_NS_A") + $(frag_count "$BT_NS_B")))
  if [ "$want" = none ]; then
    [ "$after" -eq "$before" ] || fail "$name: $((after - before)) IP fragments made or reassembled"
  else
    [ "$after" -gt "$before" ] || fail "$name: the control made no fragment: the counters see nothing"
  fi
  bt_netns_stop_instance "$pid_a"; bt_netns_stop_instance "$pid_b"
}

run_case "IPv4 endpoints, S4 = 0" 4 0 "" none
run_case "IPv4 endpoints, S4 = 23" 4 23 "" none
run_case "IPv6 endpoints, S4 = 0" 6 0 "" none
run_case "IPv6 endpoints, S4 = 23" 6 23 "" none
run_case "control: MTU = 1420 given with S4 = 23 fragments" 4 23 1420 some

step "done"
bt_verdict mtu_fragments_linux
