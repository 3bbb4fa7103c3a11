#!/usr/bin/env bash
# One service, many clients: the tunnel as a server, between two network
# namespaces of its own, obfuscation on. The service (brenskal-tunnel, in B,
# 10.200.0.1/16) starts with no peers; bt_many_peers plays the clients from
# one process in A, each with its own key, source port and tunnel address.
#
#   1. configuration: BENCH_PEERS (default 10000) peers added with one `set`
#      on the control socket: the time it takes, and the service's resident
#      memory before and after (per peer);
#   2. handshakes: BENCH_STORM (default 1000) clients send their first
#      initiations spread evenly over BENCH_SPREAD_MS (default 1000) ms, while
#      BENCH_STEADY (default 20) clients already up ping the service every
#      50 ms: how many complete and how fast, the cookie replies (the service
#      under load) and the retries that carry MAC2, the steady clients' echo
#      replies and their largest gap. These clients share A's one address,
#      each from a port of its own. Then (BENCH_BURST=0 leaves it out) two
#      storms of as many fresh clients all at once, which put the service
#      under load: one with an address of its own for each client
#      (198.18.0.0/20, routed to A), one with all of them behind A's one
#      address, as behind a NAT;
#   3. traffic: one client alone, then every client that came up in step 2,
#      each sending UDP datagrams of BENCH_PAYLOAD (default 1372) bytes to a
#      sink in B through the tunnel for BENCH_SECONDS (default 10): the
#      aggregate rate against the one client's, and the spread of the
#      per-client rates (min, median, max, Jain's index);
#   4. the service's memory after all of it and the time it takes to stop.
#   5. the allowed-IPs trie with BENCH_PREFIXES (default 1000000) prefixes:
#      bytes per prefix and lookup time (bt_bench, when built).
#
#   bash bench/many_peers.sh [BUILD_DIR]     (default build/linux)
#
# Root only. Needs brenskal-tunnel and bt_many_peers (and bt_bench for
# step 5) in BUILD_DIR. Exits 0 after a complete run, 1 when a measurement
# could not be made, 77 when it cannot run here. BENCH_KEEP=1 keeps the work
# folder.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-peers-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
PEERS="${BENCH_PEERS:-10000}"
STORM="${BENCH_STORM:-1000}"
STEADY="${BENCH_STEADY:-20}"
SPREAD="${BENCH_SPREAD_MS:-1000}"
SECS="${BENCH_SECONDS:-10}"
PAYLOAD="${BENCH_PAYLOAD:-1372}"
PREFIXES="${BENCH_PREFIXES:-1000000}"
THREADS="${BENCH_THREADS:-1}"
BURST="${BENCH_BURST:-1}"
TOOL="$build/bt_many_peers"
[ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
[ -x "$TOOL" ] || { echo "skip: no bt_many_peers in $build (cmake --build $build --target bt_many_peers)"; exit 77; }
need=$((STEADY + STORM + 1))
[ "$BURST" = 1 ] && need=$((need + 2 * (STEADY + STORM)))
[ "$PEERS" -ge "$need" ] || { echo "BENCH_PEERS ($PEERS) must cover the $need clients the other steps use"; exit 1; }
bt_tunnel_require openssl perl awk

W="$(mktemp -d /tmp/bt-peers.XXXXXX)"
trap 'bt_netns_teardown; [ -n "${BENCH_KEEP:-}" ] && echo "kept $W" || rm -rf "$W"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bt_netns_setup || { echo "cannot set the namespaces up"; exit 1; }
PORT=51821
SINK_PORT=9000
SERVICE=10.200.0.1

{ read -r priv_s; read -r pub_s; } < <(bt_keypair)
{ read -r priv_c; read -r _; } < <(bt_keypair)
S="$W/service"; mkdir -p "$S"
(
  umask 077
  printf '[Interface]\nPrivateKey = %s\nListenPort = %s\nAddress = %s/16\n%s\n' \
    "$priv_s" "$PORT" "$SERVICE" "$BT_OBFUSCATION" >"$S/tunnel.conf"
  # What the clients know: the service's key, its address and the settings.
  printf '[Interface]\nPrivateKey = %s\n%s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nAllowedIPs = %s/32\n' \
    "$priv_c" "$BT_OBFUSCATION" "$pub_s" "$BT_ADDR_B" "$PORT" "$SERVICE" >"$W/clients.conf"
)
bt_instance_start "$BT_NS_B" "$S" "$build/brenskal-tunnel" "$S/tunnel.conf"; PID=$BT_LAST_PID
bt_instance_wait_running "$S" "$PID" 15 || { echo "the service did not start:"; cat "$S/out.log"; exit 1; }

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
failed=0

# ---- 1. configuration ---------------------------------------------------------
echo "== 1. $PEERS peers through the configuration protocol"
{ echo "set=1"; "$TOOL" peers --count "$PEERS"; echo; } >"$W/set.txt"
rss0="$(rss "$PID")"; threads0="$(threads "$PID")"; fds0="$(fds "$PID")"
t0="$(now)"
reply="$(perl "$BT_TOOL" uapi "$S/run/$BT_ADAPTER.sock" 300 <"$W/set.txt")"
t1="$(now)"
rss1="$(rss "$PID")"
[ "$reply" = "errno=0" ] || { echo "the set failed: $reply"; exit 1; }
have="$(bt_get "$S" | grep -c '^public_key=')"
[ "$have" -eq "$PEERS" ] || { echo "the service holds $have peers, want $PEERS"; failed=1; }
t2="$(now)"
bt_get "$S" >/dev/null
t3="$(now)"
echo "   applied in $(elapsed "$t0" "$t1") s ($(wc -c <"$W/set.txt") bytes); a full get takes $(elapsed "$t2" "$t3") s"
awk -v a="$rss0" -v b="$rss1" -v n="$PEERS" 'BEGIN {
  printf "   VmRSS %d kB before, %d kB after: %.0f bytes per peer\n", a, b, (b - a) * 1024 / n }'
echo "   threads $threads0 before, $(threads "$PID") after; open files $fds0 before, $(fds "$PID") after"

# ---- 2. handshakes ------------------------------------------------------------
# storm LABEL FIRST SPREAD [TRAFFIC...]: a clients run in A, its key=value
# output in $W/LABEL.out.
storm() {
  local label="$1" first="$2" spread="$3"; shift 3
  ip netns exec "$BT_NS_A" "$TOOL" clients --config "$W/clients.conf" --target "$BT_ADDR_B:$PORT" \
    --first "$first" --steady "$STEADY" --storm "$STORM" --spread-ms "$spread" "$@" \
    >"$W/$label.out" 2>"$W/$label.err" || { echo "the clients failed:"; cat "$W/$label.err"; return 1; }
}
f() { sed -n "s/^$2=//p" "$W/$1.out"; }
report_storm() {
  local l="$1"
  echo "   completed $(f "$l" storm_completed) of $(f "$l" storm_clients) ($(f "$l" storm_completed_first_try) at the first initiation, $(f "$l" storm_completed_with_cookie) after a cookie), the last $(f "$l" storm_seconds_to_last) s after the first initiation"
  echo "   handshake time from the first initiation: median $(f "$l" handshake_ms_median) ms, 90% $(f "$l" handshake_ms_p90) ms, max $(f "$l" handshake_ms_max) ms"
  echo "   initiations $(f "$l" initiations_sent) ($(f "$l" initiations_with_mac2) with MAC2); cookie replies $(f "$l" cookie_replies) ($(f "$l" cookies_accepted) accepted); bad responses $(f "$l" bad_responses)"
  echo "   steady clients: $(f "$l" steady_echo_replies) echo replies to $(f "$l" steady_echoes_sent) requests, largest gap $(f "$l" steady_largest_gap_ms) ms"
  [ "$(f "$l" storm_completed)" = "$(f "$l" storm_clients)" ] || echo "   NOTE: not every client came up"
}
# sink LABEL EXPECT: the sink in B in the background.
sink_start() {
  (exec ip netns exec "$BT_NS_B" "$TOOL" sink --listen "$SERVICE:$SINK_PORT" --expect "$2" --idle-ms 1500 \
    --max-seconds $((SECS + 120)) >"$W/$1.sink" 2>&1) &
  SINK_PID=$!
  bt_wait_for_line "$W/$1.sink" '^listening' 10 || { echo "the sink did not start"; return 1; }
}
s() { sed -n "s/^$2=//p" "$W/$1.sink"; }
rss_hs0="$(rss "$PID")"
cpu0="$(awk '{ print $14 + $15 }' "/proc/$PID/stat")"
echo "== 2. $STORM clients handshaking over $SPREAD ms, $STEADY clients already up and pinging"
echo "   then 3. traffic from all of them, ${SECS} s, $PAYLOAD-byte UDP payloads"
sink_start many $((STEADY + STORM)) || exit 1
storm spread 0 "$SPREAD" --traffic-seconds "$SECS" --sink "$SERVICE:$SINK_PORT" --payload "$PAYLOAD" \
  --threads "$THREADS" || exit 1
wait "$SINK_PID"
report_storm spread
rss_hs1="$(rss "$PID")"

if [ "$BURST" = 1 ]; then
  SOURCES=198.18.0.0/20
  ip -n "$BT_NS_A" route add local "$SOURCES" dev lo &&
    ip -n "$BT_NS_B" route add "$SOURCES" via "$BT_ADDR_A" || { echo "cannot route $SOURCES"; exit 1; }
  rss_b0="$(rss "$PID")"
  echo "== 2b. $STORM fresh clients all at once, each from an address of its own ($STEADY more steady clients pinging)"
  storm burst $((STEADY + STORM)) 0 --sources "$SOURCES" || exit 1
  report_storm burst
  rss_b1="$(rss "$PID")"
  awk -v a="$rss_b0" -v b="$rss_b1" -v n="$((STEADY + STORM))" 'BEGIN {
    printf "   VmRSS %d kB before, %d kB after: %.0f bytes per new session\n", a, b, (b - a) * 1024 / n }'
  echo "== 2c. $STORM fresh clients all at once, all from one address ($STEADY more steady clients pinging)"
  storm nat $((2 * (STEADY + STORM))) 0 || exit 1
  report_storm nat
fi
cpu1="$(awk '{ print $14 + $15 }' "/proc/$PID/stat")"

echo "== 3. traffic"
sink_start one 1 || exit 1
ip netns exec "$BT_NS_A" "$TOOL" clients --config "$W/clients.conf" --target "$BT_ADDR_B:$PORT" \
  --first $((PEERS - 1)) --steady 1 --traffic-seconds "$SECS" --sink "$SERVICE:$SINK_PORT" \
  --payload "$PAYLOAD" --threads "$THREADS" >"$W/one.out" 2>"$W/one.err" || { echo "the one client failed:"; cat "$W/one.err"; exit 1; }
wait "$SINK_PID"
for l in one many; do
  [ -n "$(s $l packets)" ] || { echo "no figures from the $l sink:"; cat "$W/$l.sink"; failed=1; }
done
clients_many="$(f spread traffic_clients)"
echo "   one client: $(s one mbit_per_second) Mbit/s, $(s one packets_per_second) datagrams/s delivered ($(f one datagrams_sent) sent)"
echo "   $clients_many clients: $(s many mbit_per_second) Mbit/s, $(s many packets_per_second) datagrams/s delivered ($(f spread datagrams_sent) sent, $(f spread datagrams_refused) refused by the sender's sockets), from $(s many sources_seen) of $(s many sources_expected) sources"
awk -v a="$(s one mbit_per_second)" -v b="$(s many mbit_per_second)" 'BEGIN { if (a > 0) printf "   aggregate against one client: %.3f\n", b / a }'
echo "   per-client rate (datagrams/s): min $(s many per_source_pps_min), median $(s many per_source_pps_median), max $(s many per_source_pps_max); Jain's index $(s many jain_index)"

# ---- 4. memory and stop -------------------------------------------------------
echo "== 4. the service after the runs"
rss2="$(rss "$PID")"
awk -v a="$rss_hs0" -v b="$rss_hs1" -v c="$rss2" -v h="$(hwm "$PID")" -v hz="$(getconf CLK_TCK)" \
  -v c0="$cpu0" -v c1="$cpu1" 'BEGIN {
  printf "   VmRSS %d kB before the handshakes, %d kB after the first storm and its traffic, %d kB at the end (peak %d kB)\n", a, b, c, h
  printf "   service CPU over the storms: %.2f s\n", (c1 - c0) / hz }'
echo "   threads $(threads "$PID"), open files $(fds "$PID"); debug.log $(stat -c %s "$S/debug.log" 2>/dev/null || echo 0) bytes"
t0="$(now)"
bt_netns_stop_instance "$PID" 120 || { echo "   the service did not stop within 120 s"; failed=1; }
t1="$(now)"
echo "   stopped with $PEERS peers in $(elapsed "$t0" "$t1") s (status $BT_STOP_STATUS)"

# ---- 5. allowed IPs -----------------------------------------------------------
echo "== 5. allowed IPs, $PREFIXES prefixes"
if [ -x "$build/bt_bench" ]; then
  BT_BENCH_PREFIXES="$PREFIXES" "$build/bt_bench" --benchmark_filter='AllowedIPsLookupIPv[46]_Large$' \
    --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_' | sed 's/^/   /' || failed=1
else
  echo "   no bt_bench in $build: left out"
fi

[ "$failed" -eq 0 ] || { echo "a measurement failed"; exit 1; }
exit 0
