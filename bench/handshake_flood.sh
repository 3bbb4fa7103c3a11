#!/usr/bin/env bash
# A handshake flood against a working tunnel, between two network
# namespaces of its own, obfuscation on:
#
#   1. single-stream TCP throughput through the tunnel (iperf3, A -> B) for
#      BENCH_SECONDS (default 10), with the CPU time and resident memory of
#      both services over the run: the baseline;
#   2. the same while bt_handshake_flood, from FLOOD_SOURCES (default 4)
#      extra addresses in A's namespace, sends B's listening port
#      initiations that carry a valid MAC1 for B, at FLOOD_RATE per second
#      (default: FLOOD_FACTOR (default 8) times the X25519 operations one
#      core does per second here, which bounds the initiations one core can
#      even open; answering one costs four);
#   3. a ping through the tunnel after the flood.
#
# With FLOOD_SPOOF=CIDR (e.g. 198.18.0.0/16) the flood claims a different
# source address of that prefix for each initiation instead, as a flood with
# forged sources does: B routes the prefix back over the link, A takes it as
# local, and the flooder counts the replies sent to the claimed addresses as
# they arrive. FLOOD_S1 and FLOOD_S3 replace both ends' S1 and S3 (the
# paddings of initiations and cookie replies), to compare small and large
# cookie replies.
#
# Reports throughput during the flood against the baseline, the flood rate
# sent and achieved, the cookie replies that came back (count, rate, bytes
# against bytes sent: reply bytes out of B against initiation bytes into
# it), the services' CPU (percent of one core) and resident
# memory (VmRSS and peak VmHWM), and how much the responder's log grew.
# Root only.
#
#   bash bench/handshake_flood.sh [BUILD_DIR]     (default build/linux)
#
# Exits 0 after a complete run, 1 when a measurement could not be made, 77
# when it cannot run here.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-flood-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
SECONDS_PER_RUN="${BENCH_SECONDS:-10}"
SOURCES="${FLOOD_SOURCES:-4}"
SPOOF="${FLOOD_SPOOF:-}"
FACTOR="${FLOOD_FACTOR:-8}"
[ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
FLOOD="$build/bt_handshake_flood"
[ -x "$FLOOD" ] || { echo "skip: no bt_handshake_flood in $build (cmake --build $build --target bt_handshake_flood)"; exit 77; }
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }
for tool in iperf3 ping openssl perl awk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

W="$(mktemp -d /tmp/bt-flood.XXXXXX)"
FLOOD_PID=
cleanup() {
  [ -n "$FLOOD_PID" ] && kill "$FLOOD_PID" 2>/dev/null
  bt_netns_teardown
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ -n "${FLOOD_S1:-}" ] && BT_OBFUSCATION="$(printf '%s\n' "$BT_OBFUSCATION" | sed "s/^S1 = .*/S1 = $FLOOD_S1/")"
[ -n "${FLOOD_S3:-}" ] && BT_OBFUSCATION="$(printf '%s\n' "$BT_OBFUSCATION" | sed "s/^S3 = .*/S3 = $FLOOD_S3/")"
s1="$(printf '%s\n' "$BT_OBFUSCATION" | sed -n 's/^S1 = //p')"
s3="$(printf '%s\n' "$BT_OBFUSCATION" | sed -n 's/^S3 = //p')"

bt_netns_setup || { echo "cannot set the namespaces up"; exit 1; }
TUN_A=10.78.0.1; TUN_B=10.78.0.2
bt_tunnel_pair_up "$W" "$build/brenskal-tunnel" "$TUN_A" "$TUN_B" || exit 1

# The flood's own source addresses on A's end of the link. The attacker
# knows B's public key and the obfuscation settings: it uses A's
# configuration, which names B as its peer.
flood_sources=()
if [ -n "$SPOOF" ]; then
  ip -n "$BT_NS_B" route add "$SPOOF" via "$BT_ADDR_A" || { echo "cannot route $SPOOF from B"; exit 1; }
  ip -n "$BT_NS_A" route add local "$SPOOF" dev lo || { echo "cannot take $SPOOF as local in A"; exit 1; }
  flood_sources=(--spoof "$SPOOF")
  SOURCES="the addresses of $SPOOF"
else
  for i in $(seq 1 "$SOURCES"); do
    addr="192.0.2.$((100 + i))"
    ip -n "$BT_NS_A" address add "$addr/32" dev bt-veth-a || { echo "cannot add $addr"; exit 1; }
    flood_sources+=(--source "$addr")
  done
  SOURCES="$SOURCES addresses"
fi

x25519="$("$FLOOD" --calibrate | sed -n 's/^x25519_per_second=//p')"
if [ -n "${FLOOD_RATE:-}" ]; then
  RATE="$FLOOD_RATE"; why="FLOOD_RATE; one core does $x25519 X25519/s here"
else
  RATE="$(awk -v x="$x25519" -v f="$FACTOR" 'BEGIN { printf "%.0f", x * f }')"; why="$FACTOR x $x25519 X25519/s"
fi

# cpu_ticks PID: user + system clock ticks so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
HZ="$(getconf CLK_TCK)"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
log_size() { stat -c %s "$1/debug.log" 2>/dev/null || echo 0; }

# run LABEL: one iperf3 run A -> B through the tunnel; sets TPUT (Mbit/s),
# CPU_A and CPU_B (percent of one core over the run).
run() {
  local srv i a0 b0 t0 t1
  a0=$(cpu_ticks "$PID_A"); b0=$(cpu_ticks "$PID_B"); t0=$(date +%s.%N)
  timeout $((SECONDS_PER_RUN + 30)) ip netns exec "$BT_NS_B" iperf3 -s -1 -B "$TUN_B" >"$W/server.log" 2>&1 &
  srv=$!
  for i in $(seq 20); do
    sleep 0.2
    timeout $((SECONDS_PER_RUN + 20)) ip netns exec "$BT_NS_A" \
      iperf3 -c "$TUN_B" -t "$SECONDS_PER_RUN" -f m >"$W/client.log" 2>&1 && break
    grep -q "unable to connect" "$W/client.log" || break
  done
  wait "$srv" 2>/dev/null
  t1=$(date +%s.%N)
  TPUT="$(awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") v = $i } END { print v }' "$W/client.log")"
  read -r CPU_A CPU_B < <(awk -v a0="$a0" -v a1="$(cpu_ticks "$PID_A")" -v b0="$b0" -v b1="$(cpu_ticks "$PID_B")" \
    -v t="$(awk -v x="$t0" -v y="$t1" 'BEGIN { print y - x }')" -v hz="$HZ" \
    'BEGIN { printf "%.0f %.0f\n", 100 * (a1 - a0) / hz / t, 100 * (b1 - b0) / hz / t }')
}

echo "== baseline: TCP through the tunnel ($TUN_A -> $TUN_B), ${SECONDS_PER_RUN}s"
run
base_tput="$TPUT"; base_cpu_a="$CPU_A"; base_cpu_b="$CPU_B"
base_rss_a="$(rss "$PID_A")"; base_rss_b="$(rss "$PID_B")"
[ -n "$base_tput" ] || { echo "iperf3 through the tunnel failed:"; cat "$W/client.log"; exit 1; }
echo "   ${base_tput} Mbit/s; CPU A ${base_cpu_a}%, B ${base_cpu_b}%; VmRSS A ${base_rss_a} kB, B ${base_rss_b} kB"

echo "== flood: $RATE initiations/s ($why) from $SOURCES at $BT_ADDR_B:51821 (S1 = $s1, S3 = $s3), with TCP through the tunnel"
log0="$(log_size "$B")"
ip netns exec "$BT_NS_A" "$FLOOD" --config "$A/tunnel.conf" --target "$BT_ADDR_B:51821" \
  --rate "$RATE" --seconds $((SECONDS_PER_RUN + 3)) "${flood_sources[@]}" >"$W/flood.out" 2>"$W/flood.err" &
FLOOD_PID=$!
sleep 1  # the responder goes under load before the transfer starts
run
flood_tput="$TPUT"; flood_cpu_a="$CPU_A"; flood_cpu_b="$CPU_B"
wait "$FLOOD_PID"; flood_rc=$?; FLOOD_PID=
[ "$flood_rc" -eq 0 ] || { echo "the flooder failed:"; cat "$W/flood.err"; exit 1; }
rss_a="$(rss "$PID_A")"; rss_b="$(rss "$PID_B")"; hwm_a="$(hwm "$PID_A")"; hwm_b="$(hwm "$PID_B")"
log1="$(log_size "$B")"
f() { sed -n "s/^$1=//p" "$W/flood.out"; }
[ -n "$flood_tput" ] || { echo "iperf3 through the tunnel failed during the flood:"; cat "$W/client.log"; }

after="failed"
bt_ping_until "$BT_NS_A" "$TUN_B" 10 && after="answered"
kill -0 "$PID_B" 2>/dev/null || after="$after; the responder's service has ENDED"

echo "== results"
awk -v bt="$base_tput" -v ft="${flood_tput:-0}" \
    -v sent="$(f sent)" -v err="$(f send_errors)" -v rate="$RATE" -v ach="$(f achieved_rate)" \
    -v ck="$(f cookie_replies)" -v oth="$(f other_replies)" -v bs="$(f bytes_sent)" -v br="$(f bytes_received)" \
    -v secs="$(f seconds)" -v n="$SOURCES" -v s1="$s1" -v s3="$s3" \
    -v bca="$base_cpu_a" -v bcb="$base_cpu_b" -v fca="$flood_cpu_a" -v fcb="$flood_cpu_b" \
    -v bra="$base_rss_a" -v brb="$base_rss_b" -v ra="$rss_a" -v rb="$rss_b" -v ha="$hwm_a" -v hb="$hwm_b" \
    -v lg=$((log1 - log0)) -v after="$after" 'BEGIN {
  printf "   throughput: %.0f Mbit/s during the flood, %.0f Mbit/s without, ratio %.3f\n", ft, bt, (bt > 0 ? ft / bt : 0)
  printf "   flood: %d initiations sent (%d refused by the sender'"'"'s socket), %.0f/s achieved of %d/s asked, from %s\n", sent, err, ach, rate, n
  printf "   cookie replies: %d (%.0f/s, %.3f per initiation sent), other replies: %d\n", ck, (secs > 0 ? ck / secs : 0), (sent - err > 0 ? ck / (sent - err) : 0), oth
  printf "   bytes: %d sent by the flooder, %d returned to it (ratio %.3f)\n", bs, br, (bs > 0 ? br / bs : 0)
  printf "   reply bytes out of B against initiation bytes in (S1 = %d, S3 = %d): %.2f Mbit/s against %.2f Mbit/s\n", s1, s3, (secs > 0 ? 8 * br / secs / 1e6 : 0), (secs > 0 ? 8 * bs / secs / 1e6 : 0)
  printf "   CPU (%% of one core): responder B %d%% during the flood, %d%% without; initiator A %d%%, %d%% without\n", fcb, bcb, fca, bca
  printf "   memory: VmRSS B %d kB after the flood (%d kB before, peak %d kB), A %d kB (%d kB before, peak %d kB)\n", rb, brb, hb, ra, bra, ha
  printf "   responder log growth during the flood: %d bytes\n", lg
  printf "   ping through the tunnel after the flood: %s\n", after
}'
[ -n "$flood_tput" ] || exit 1
exit 0
