#!/usr/bin/env bash
# Throughput and latency of a real tunnel, obfuscation on, against the bare
# veth pair it runs over, between two network namespaces of its own:
#
#   - single-stream TCP throughput for BENCH_SECONDS (default 10) with iperf3,
#   - ping round-trip time (50 pings at 10 ms intervals),
#   - the resident memory (VmRSS) of both tunnel services after the runs.
#
# Prints both measurements, their ratio and the targets (>= 1000 Mbit/s
# through the tunnel, <= 0.2 ms added round-trip time). Root only.
#
#   bash bench/tunnel_throughput.sh [BUILD_DIR]     (default build/linux)
#
# Exits 0 after a complete run (whether or not the targets were met), 1 when
# a measurement could not be made, 77 when it cannot run here.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-bench-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
SECONDS_PER_RUN="${BENCH_SECONDS:-10}"
[ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }
for tool in iperf3 ping openssl perl awk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

W="$(mktemp -d /tmp/bt-bench.XXXXXX)"
trap 'bt_netns_teardown; rm -rf "$W"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bt_netns_setup || { echo "cannot set the namespaces up"; exit 1; }
{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
TUN_A=10.77.0.1; TUN_B=10.77.0.2
A="$W/a"; B="$W/b"
mkdir -p "$A" "$B"
bt_write_config "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:51821" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:51820" "$TUN_A/32"
bt_instance_start "$BT_NS_A" "$A" "$build/brenskal-tunnel" "$A/tunnel.conf"; PID_A=$BT_LAST_PID
bt_instance_start "$BT_NS_B" "$B" "$build/brenskal-tunnel" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
bt_instance_wait_running "$A" "$PID_A" 15 && bt_instance_wait_running "$B" "$PID_B" 15 ||
  { echo "the tunnel did not start"; exit 1; }
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || { echo "no traffic through the tunnel"; exit 1; }

# throughput ADDR: Mbit/s received in a single-stream TCP run from A to ADDR.
throughput() {
  local addr="$1" srv i
  timeout $((SECONDS_PER_RUN + 30)) ip netns exec "$BT_NS_B" iperf3 -s -1 -B "$addr" >"$W/server.log" 2>&1 &
  srv=$!
  for i in $(seq 20); do
    sleep 0.2
    timeout $((SECONDS_PER_RUN + 20)) ip netns exec "$BT_NS_A" \
      iperf3 -c "$addr" -t "$SECONDS_PER_RUN" -f m >"$W/client.log" 2>&1 && break
    grep -q "unable to connect" "$W/client.log" || break
  done
  wait "$srv" 2>/dev/null
  awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") v = $i } END { print v }' "$W/client.log"
}

# rtt ADDR: "average median minimum" round-trip time in ms of 50 pings
# from A. The median is shown beside the mean because a busy machine adds
# rare multi-millisecond stalls that dominate the mean.
rtt() {
  ip netns exec "$BT_NS_A" ping -n -c 50 -i 0.01 -W 1 "$1" 2>/dev/null |
    sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' | sort -n |
    awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "%.3f %.3f %.3f\n", s / NR, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1] }'
}

echo "== bare veth pair ($BT_ADDR_A -> $BT_ADDR_B)"
veth_tput="$(throughput "$BT_ADDR_B")"
read -r veth_rtt veth_med veth_min < <(rtt "$BT_ADDR_B")
echo "   TCP ${veth_tput:-?} Mbit/s, RTT mean ${veth_rtt:-?} ms, median ${veth_med:-?} ms, min ${veth_min:-?} ms"

echo "== tunnel, obfuscation on ($TUN_A -> $TUN_B)"
tun_tput="$(throughput "$TUN_B")"
[ -n "$tun_tput" ] || { echo "iperf3 through the tunnel failed:"; cat "$W/client.log"; }
read -r tun_rtt tun_med tun_min < <(rtt "$TUN_B")
echo "   TCP ${tun_tput:-?} Mbit/s, RTT mean ${tun_rtt:-?} ms, median ${tun_med:-?} ms, min ${tun_min:-?} ms"
retr="$(awk '/sender$/ { print $(NF - 1) }' "$W/client.log")"

rss() { awk '/^VmRSS/ { print $2, $3 }' "/proc/$1/status" 2>/dev/null; }
rss_a="$(rss "$PID_A")"; rss_b="$(rss "$PID_B")"

[ -n "$veth_tput" ] && [ -n "$veth_rtt" ] && [ -n "$tun_tput" ] && [ -n "$tun_rtt" ] ||
  { echo "a measurement failed"; exit 1; }

echo "== results"
awk -v vt="$veth_tput" -v tt="$tun_tput" -v vr="$veth_rtt" -v tr="$tun_rtt" -v retr="${retr:-?}" \
    -v vm="$veth_med" -v tm="$tun_med" \
    -v ra="$rss_a" -v rb="$rss_b" 'BEGIN {
  printf "   throughput: tunnel %.0f Mbit/s, veth %.0f Mbit/s, ratio %.3f (TCP retransmissions through the tunnel: %s)\n", tt, vt, tt / vt, retr
  printf "   RTT (mean): tunnel %.3f ms, veth %.3f ms, ratio %.2f, added %.3f ms (median added %.3f ms)\n", tr, vr, tr / vr, tr - vr, tm - vm
  printf "   VmRSS after the runs: sender %s, receiver %s\n", ra, rb
  printf "   target >= 1000 Mbit/s: %s; target <= 0.2 ms added mean RTT: %s\n",
    (tt >= 1000 ? "met" : "MISSED"), (tr - vr <= 0.2 ? "met" : "MISSED")
}'
exit 0
