#!/usr/bin/env bash
# The cost per packet at small sizes: UDP at an unlimited offered rate with
# 64-byte and 512-byte payloads (BENCH_SIZES), from namespace A to B for
# BENCH_SECONDS (default 10) each, over three paths between the same two
# namespaces of its own, in one run:
#
#   veth     the bare veth pair (192.0.2.1 -> 192.0.2.2)
#   tunnel   this tunnel, obfuscation on (10.77.0.1 -> 10.77.0.2)
#   openvpn  OpenVPN point-to-point over UDP, TLS with throwaway certificates,
#            ChaCha20-Poly1305 data channel, no data-channel offload
#            (10.78.0.1 -> 10.78.0.2)
#
# The sender is bt_udp_blast (one thread, batches of 64 through sendmmsg,
# and a recvmmsg receiver), so that the path and not the sender sets the
# rate; BENCH_SENDER=iperf3 uses iperf3 -u -b 0 -l SIZE instead, whose one
# sendto per datagram is slower than the bare pair at these sizes.
#
# For each path and size: datagrams per second offered (what the sender got
# out) and delivered (what arrived in B), the loss, and the tunnel
# daemons' CPU time per delivered datagram (both ends, user plus system; the
# kernel's softirq work is charged to whatever it interrupted, so this is an
# estimate comparable within one run). Then the delivered rates as ratios
# tunnel/veth and tunnel/openvpn. The paths alternate within each round,
# BENCH_ROUNDS rounds (default 1); with more, the medians of the ratios.
#
#   bash bench/small_packets.sh [BUILD_DIR]     (default build/linux)
#
# Root only; scripts/setup.sh installs iperf3, openvpn and openssl. Exits 0
# after a complete run, 1 when a measurement could not be made, 77 when it
# cannot run here. BENCH_SKIP_OPENVPN=1 leaves OpenVPN out; BENCH_KEEP=1
# keeps the work folder.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/bench/lib_tunnel_pair.sh"
bt_bench_begin small "${1:-}"

SECS="${BENCH_SECONDS:-10}"
ROUNDS="${BENCH_ROUNDS:-1}"
SIZES="${BENCH_SIZES:-64 512}"
SENDER="${BENCH_SENDER:-blast}"
BLAST="$build/bt_udp_blast"
[ "$SENDER" = iperf3 ] || [ -x "$BLAST" ] ||
  { echo "skip: no bt_udp_blast in $build (cmake --build $build --target bt_udp_blast)"; exit 77; }
bt_bench_require iperf3 ping openssl perl awk

bt_bench_pair_up || exit 1
bt_bench_iperf_server

# udp_run JSONFILE ADDR SIZE: one iperf3 UDP run from A.
udp_run() { bt_bench_iperf "$SECS" "$1" -c "$2" -u -b 0 -l "$3" -w 4M; }

# blast_run OUT ADDR SIZE: one bt_udp_blast run from A to ADDR port 5300 in
# B; OUT gets "offered_pps delivered_pps loss_percent delivered_packets".
blast_run() {
  local out="$1" addr="$2" size="$3" rpid
  (exec ip netns exec "$BT_NS_B" "$BLAST" recv --listen "$addr:5300" --max-seconds $((SECS + 60)) \
    >"$out.recv" 2>&1) &
  rpid=$!
  bt_wait_for_line "$out.recv" '^listening' 10 || { kill "$rpid"; return 1; }
  ip netns exec "$BT_NS_A" "$BLAST" send --target "$addr:5300" --payload "$size" --seconds "$SECS" \
    >"$out.send" 2>&1 || { kill "$rpid"; return 1; }
  wait "$rpid" || return 1
  awk -F= '{ v[$1] = $2 } END { if (v["seconds"] > 0 && v["sent"] > 0)
      printf "%.0f %.0f %.2f %d\n", v["sent"] / v["seconds"], v["packets"] / v["seconds"],
        100 * (v["sent"] - v["packets"]) / v["sent"], v["packets"] }' "$out.send" "$out.recv" >"$out"
}

# udp_fields JSONFILE: "offered_pps delivered_pps loss_percent delivered_packets".
udp_fields() {
  perl -MJSON::PP -e '
    local $/; my $j = eval { decode_json(<STDIN>) } or do { print "\n"; exit };
    my $e = $j->{end} or do { print "\n"; exit };
    my $s = $e->{sum} or do { print "\n"; exit };
    my $dur = $s->{seconds} || $j->{start}{test_start}{duration} || 1;
    my $sent = $s->{packets} // 0;
    my $lost = $s->{lost_packets} // 0;
    my $got = $sent - $lost;
    printf "%.0f %.0f %.2f %d\n", $sent / $dur, $got / $dur, ($sent ? 100 * $lost / $sent : 0), $got;' <"$1"
}

ALL="$W/results"
: >"$ALL"
failed=0
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS ($SECS s per run, sender $SENDER)"
  printf '   %-8s %6s %12s %12s %7s %14s\n' path bytes "offered/s" "delivered/s" "loss%" "daemon us/pkt"
  for size in $SIZES; do
    for path in "${paths[@]}"; do
      pids=()
      case "$path" in
        veth) addr="$BT_ADDR_B" ;;
        tunnel) addr="$TUN_B"; pids=("$PID_A" "$PID_B") ;;
        openvpn) addr="$OVPN_B"; pids=("$OPID_A" "$OPID_B") ;;
      esac
      t0="$(bt_cputicks "${pids[@]}")"
      run="$W/$path-$size-$round"
      if [ "$SENDER" = iperf3 ]; then
        udp_run "$run.json" "$addr" "$size" || echo "iperf3 -u over $path failed" >&2
        udp_fields "$run.json" >"$run"
      else
        blast_run "$run" "$addr" "$size" || echo "bt_udp_blast over $path failed" >&2
      fi
      t1="$(bt_cputicks "${pids[@]}")"
      read -r offered delivered loss got 2>/dev/null <"$run"
      cost="-"
      [ "${#pids[@]}" -gt 0 ] && cost="$(awk -v d=$((t1 - t0)) -v hz="$BT_HZ" -v n="${got:-0}" \
        'BEGIN { if (n > 0) printf "%.2f", d / hz / n * 1e6; else print "?" }')"
      printf '   %-8s %6s %12s %12s %7s %14s\n' "$path" "$size" "${offered:-?}" "${delivered:-?}" "${loss:-?}" "$cost"
      echo "$round $size $path ${offered:-?} ${delivered:-?} ${loss:-?} $cost" >>"$ALL"
      [ -n "${delivered:-}" ] || failed=1
    done
  done
  awk -v r="$round" '$1 == r { v[$2, $3] = $5; s[$2] = 1 }
    END { for (z in s) {
      line = sprintf("   %s bytes: delivered tunnel/veth %.3f", z, v[z, "veth"] > 0 ? v[z, "tunnel"] / v[z, "veth"] : 0)
      if ((z, "openvpn") in v && v[z, "openvpn"] > 0) line = line sprintf(", tunnel/openvpn %.2f", v[z, "tunnel"] / v[z, "openvpn"])
      print line } }' "$ALL" | sort -n -k1
done

if [ "$ROUNDS" -gt 1 ]; then
  echo "== medians over $ROUNDS rounds"
  awk '{ v[$1, $2, $3] = $5; s[$2] = 1; if ($1 > n) n = $1 }
    function med(a, m,   k, j, t) { for (k = 1; k <= m; k++) for (j = k + 1; j <= m; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
    END { for (z in s) {
      for (r = 1; r <= n; r++) { tv[r] = v[r, z, "veth"] > 0 ? v[r, z, "tunnel"] / v[r, z, "veth"] : 0
        to[r] = v[r, z, "openvpn"] > 0 ? v[r, z, "tunnel"] / v[r, z, "openvpn"] : 0 }
      line = sprintf("   %s bytes: delivered tunnel/veth %.3f", z, med(tv, n))
      if (to[1] > 0) line = line sprintf(", tunnel/openvpn %.2f", med(to, n))
      print line } }' "$ALL" | sort -n -k1
fi
[ "$failed" -eq 0 ] || { echo "a measurement failed"; exit 1; }
exit 0
