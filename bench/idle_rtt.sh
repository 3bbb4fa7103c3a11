#!/usr/bin/env bash
# The round trip of a lone packet on an idle path: one datagram, its echo,
# then a gap (BENCH_GAP_MS, default 10) before the next, BENCH_COUNT probes
# (default 1000) per run, over three paths between the same two namespaces
# of its own, in one run:
#
#   veth     the bare veth pair (192.0.2.1 -> 192.0.2.2): the floor
#   tunnel   this tunnel, obfuscation on (10.77.0.1 -> 10.77.0.2)
#   openvpn  OpenVPN point-to-point over UDP, TLS with throwaway certificates,
#            ChaCha20-Poly1305 data channel, no data-channel offload
#            (10.78.0.1 -> 10.78.0.2)
#
# Each path is measured twice per round: the UDP echo of bt_udp_echo (a
# 64-byte datagram, a blocking echo server in B) and ping (ICMP echo, the
# kernel answers), both with the same gap. The paths alternate within each
# round, BENCH_ROUNDS rounds (default 3). For each: median, mean, p90 and
# p99 in microseconds; for the tunnels also the wake-ups (voluntary context
# switches, all threads) per probe of the two daemons together, whose floor
# is four (each end wakes once for the packet out and once for the one
# coming back), and their CPU time per probe. Then, on the medians over all
# rounds, what the tunnel and OpenVPN add to the bare path, and the tunnel
# as a multiple of it.
#
# Last, the idle cost: for BENCH_IDLE_SECONDS (default 10) of no traffic,
# the CPU time and the wake-ups (all threads) of each tunnel's two
# processes; both should be about zero.
#
#   bash bench/idle_rtt.sh [BUILD_DIR]     (default build/linux)
#
# Root only; scripts/setup.sh installs openvpn and openssl. Exits 0 after a
# complete run, 1 when a measurement could not be made, 77 when it cannot
# run here. BENCH_SKIP_OPENVPN=1 leaves OpenVPN out; BENCH_KEEP=1 keeps the
# work folder.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/bench/lib_tunnel_pair.sh"
bt_bench_begin idle "${1:-}"

COUNT="${BENCH_COUNT:-1000}"
GAP_MS="${BENCH_GAP_MS:-10}"
ROUNDS="${BENCH_ROUNDS:-3}"
IDLE_SECS="${BENCH_IDLE_SECONDS:-10}"
ECHO="$build/bt_udp_echo"
[ -x "$ECHO" ] || { echo "skip: no bt_udp_echo in $build (cmake --build $build --target bt_udp_echo)"; exit 77; }
bt_bench_require ping openssl awk

bt_bench_pair_up || exit 1

(exec ip netns exec "$BT_NS_B" "$ECHO" server --listen 0.0.0.0:5400 >"$W/echo-server.log" 2>&1 </dev/null) &
BT_NS_PIDS+=("$!")
bt_wait_for_line "$W/echo-server.log" '^listening' 10 || { echo "the echo server did not start"; exit 1; }

# The voluntary context switches (each a sleep, so a wake-up) of every
# thread of a process.
switches() {
  cat "/proc/$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
# Nanoseconds on a CPU, all threads of the processes given (schedstat is
# exact where the tick counts of stat are 10 ms coarse).
runtime_ns() {
  local p
  for p in "$@"; do cat "/proc/$p"/task/*/schedstat 2>/dev/null; done | awk '{ n += $1 } END { printf "%.0f\n", n }'
}

# echo_run OUT ADDR: the UDP echo probes; OUT gets "median mean p90 p99 lost".
echo_run() {
  ip netns exec "$BT_NS_A" "$ECHO" client --target "$2:5400" --count "$COUNT" --gap-ms "$GAP_MS" \
    >"$1.raw" 2>&1 || return 1
  awk -F= '{ v[$1] = $2 } END { if (v["count"] > 0) print v["median_us"], v["mean_us"], v["p90_us"], v["p99_us"], v["lost"] }' \
    "$1.raw" >"$1"
}

# ping_run OUT ADDR: ICMP echo with the same gap; same fields as echo_run.
ping_run() {
  local gap
  gap="$(awk -v g="$GAP_MS" 'BEGIN { printf "%.3f", g / 1000 }')"
  ip netns exec "$BT_NS_A" ping -n -c $((COUNT + 5)) -i "$gap" -W 1 "$2" >"$1.raw" 2>&1
  # The first five pay for a handshake or a cold cache, as the echo's warm-up.
  awk -v want=$((COUNT + 5)) '/time=/ { if (++seen <= 5) next; sub(/.*time=/, ""); v[n++] = $1 * 1000 }
    END {
      if (n == 0) exit
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      for (i = 0; i < n; i++) s += v[i]
      lost = want - 5 - n; if (lost < 0) lost = 0
      printf "%.1f %.1f %.1f %.1f %d\n", v[int(n * 0.5)], s / n, v[int(n * 0.9)], v[int(n * 0.99)], lost
    }' "$1.raw" >"$1"
}

ALL="$W/results"
: >"$ALL"
failed=0
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS ($COUNT probes, ${GAP_MS} ms apart)"
  printf '   %-6s %-8s %10s %10s %10s %10s %6s %11s %11s\n' probe path "median us" "mean us" "p90 us" "p99 us" lost "wakes/probe" "cpu us/probe"
  for probe in udp ping; do
    for path in "${paths[@]}"; do
      case "$path" in
        veth) addr="$BT_ADDR_B" ;;
        tunnel) addr="$TUN_B" ;;
        openvpn) addr="$OVPN_B" ;;
      esac
      run="$W/$probe-$path-$round"
      pids=()
      case "$path" in
        tunnel) pids=("$PID_A" "$PID_B") ;;
        openvpn) pids=("$OPID_A" "$OPID_B") ;;
      esac
      sw0=0; for p in "${pids[@]}"; do sw0=$((sw0 + $(switches "$p"))); done
      ns0="$(runtime_ns "${pids[@]}")"
      if [ "$probe" = udp ]; then
        echo_run "$run" "$addr" || echo "the UDP echo over $path failed: $(tail -1 "$run.raw")" >&2
      else
        ping_run "$run" "$addr"
      fi
      sw1=0; for p in "${pids[@]}"; do sw1=$((sw1 + $(switches "$p"))); done
      ns1="$(runtime_ns "${pids[@]}")"
      per="-"; cpu="-"
      if [ "${#pids[@]}" -gt 0 ]; then
        per="$(awk -v d=$((sw1 - sw0)) -v n=$((COUNT + 5)) 'BEGIN { printf "%.2f", d / n }')"
        cpu="$(awk -v d=$((ns1 - ns0)) -v n=$((COUNT + 5)) 'BEGIN { printf "%.1f", d / n / 1000 }')"
      fi
      read -r med mean p90 p99 lost 2>/dev/null <"$run"
      printf '   %-6s %-8s %10s %10s %10s %10s %6s %11s %11s\n' "$probe" "$path" "${med:-?}" "${mean:-?}" "${p90:-?}" "${p99:-?}" "${lost:-?}" "$per" "$cpu"
      echo "$round $probe $path ${med:-?} ${mean:-?}" >>"$ALL"
      [ -n "${med:-}" ] || failed=1
    done
  done
done

echo "== over $ROUNDS rounds (median of the run medians; added = path - veth)"
awk '{ m[$2, $3, ++k[$2, $3]] = $4; p[$2] = 1; q[$3] = 1 }
  function med(probe, path,   n, a, i, j, t) {
    n = k[probe, path]; if (n == 0) return -1
    for (i = 1; i <= n; i++) a[i] = m[probe, path, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END {
    split("udp ping", probes, " ")
    for (x = 1; x <= 2; x++) {
      pr = probes[x]; base = med(pr, "veth"); tun = med(pr, "tunnel"); ov = med(pr, "openvpn")
      line = sprintf("   %-4s veth %.1f us, tunnel %.1f us (adds %.1f us, %.2fx the bare path)", pr, base, tun, tun - base, base > 0 ? tun / base : 0)
      if (ov >= 0) line = line sprintf(", openvpn %.1f us (adds %.1f us); tunnel added / openvpn added %.2f", ov, ov - base, ov - base > 0 ? (tun - base) / (ov - base) : 0)
      print line
    } }' "$ALL"

echo "== idle for $IDLE_SECS s: CPU time and wake-ups (all threads)"
idle_pids=("tunnel-a:$PID_A" "tunnel-b:$PID_B")
[ "$WITH_OVPN" = 1 ] && idle_pids+=("openvpn-a:$OPID_A" "openvpn-b:$OPID_B")
declare -A t0 s0
for e in "${idle_pids[@]}"; do t0[$e]="$(bt_cputicks "${e#*:}")"; s0[$e]="$(switches "${e#*:}")"; done
sleep "$IDLE_SECS"
for e in "${idle_pids[@]}"; do
  t1="$(bt_cputicks "${e#*:}")"; s1="$(switches "${e#*:}")"
  awk -v n="${e%%:*}" -v d=$((t1 - t0[$e])) -v hz="$BT_HZ" -v s=$((s1 - s0[$e])) -v secs="$IDLE_SECS" \
    'BEGIN { printf "   %-10s %7.1f ms CPU (%.3f%%), %d wake-ups\n", n, d * 1000 / hz, d * 100 / hz / secs, s }'
done

[ "$failed" -eq 0 ] || { echo "a measurement failed"; exit 1; }
exit 0
