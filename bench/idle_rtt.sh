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
# Then, in a pass of its own (BENCH_SPLIT_COUNT pings, default 300), where
# a ping's time goes at each end of each tunnel, from tcpdump stamps, and
# the daemons' system calls per probe (with perf); see split_path below.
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

# Where a ping's time goes: a pass of its own, so that the captures do not
# touch the figures above. tcpdump on both ends' outer (veth) and inner
# interfaces stamps each probe eight times; perf, when there, counts the
# two daemons' system calls. Steps, medians in microseconds:
#   A out    request on A's inner interface -> its datagram leaves A
#   B in     the datagram reaches B -> the request on B's inner interface
#   B host   B's kernel answers (request -> reply on the inner interface)
#   B out    the reply on B's inner interface -> its datagram leaves B
#   A in     the datagram reaches A -> the reply on A's inner interface
# An "out" step that includes waking a thread idle since the last probe
# costs more than one on a thread that has just run.
SPLIT_COUNT="${BENCH_SPLIT_COUNT:-300}"
inner_if() { ip -n "$1" -o addr show | awk -v a="$2" '$4 == a || index($4, a "/") == 1 { print $2; exit }'; }
split_path() {  # split_path PATH ADDR_A ADDR_B PIDS...
  local path="$1" target="$3" ia ib d="$W/split-$1" cap=() pc=() tp p
  ia="$(inner_if "$BT_NS_A" "$2")"; ib="$(inner_if "$BT_NS_B" "$3")"; shift 3
  mkdir -p "$d"
  for e in "$BT_NS_A:bt-veth-a:a-outer:udp" "$BT_NS_A:$ia:a-inner:icmp" "$BT_NS_B:bt-veth-b:b-outer:udp" "$BT_NS_B:$ib:b-inner:icmp"; do
    IFS=: read -r ns dev name filt <<<"$e"
    ip netns exec "$ns" tcpdump -l -i "$dev" -n -tt --time-stamp-precision=nano -Q inout "$filt" >"$d/$name" 2>"$d/$name.err" &
    cap+=("$!")
  done
  if command -v perf >/dev/null 2>&1; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$(IFS=,; echo "$*")" -o "$d/perf" >/dev/null 2>&1 &
    pc=("$!")
  fi
  # tcpdump says when it listens; a capture that never does is left out.
  for name in a-outer a-inner b-outer b-inner; do bt_wait_for_line "$d/$name.err" 'listening on' 10 || true; done
  sleep 0.2
  ip netns exec "$BT_NS_A" ping -n -c "$SPLIT_COUNT" -i "$(awk -v g="$GAP_MS" 'BEGIN { printf "%.3f", g / 1000 }')" -W 1 "$target" >"$d/ping" 2>&1
  sleep 0.3
  for p in "${pc[@]}"; do kill -INT "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for tp in "${cap[@]}"; do kill "$tp" 2>/dev/null; wait "$tp" 2>/dev/null; done
  local calls
  calls="$(awk -F, '/raw_syscalls/ { print $1 }' "$d/perf" 2>/dev/null)"
  { awk -v a="$BT_ADDR_A" '{ s = $3; sub(/\.[0-9]+$/, "", s); print $1, (s == a ? "a_out" : "a_in") }' "$d/a-outer"
    awk -v a="$BT_ADDR_A" '{ s = $3; sub(/\.[0-9]+$/, "", s); print $1, (s == a ? "b_in" : "b_out") }' "$d/b-outer"
    awk '/echo request/ { print $1, "a_req" } /echo reply/ { print $1, "a_rep" }' "$d/a-inner"
    awk '/echo request/ { print $1, "b_req" } /echo reply/ { print $1, "b_rep" }' "$d/b-inner"
  } | sort -n | awk -v path="$path" -v calls="${calls:-}" -v count="$SPLIT_COUNT" '
    BEGIN { split("a_req a_out b_in b_req b_rep b_out a_in a_rep", want, " ") }
    $2 == "a_req" { k = 1; t[1] = $1; next }
    k > 0 && $2 == want[k + 1] { t[++k] = $1
      if (k == 8) {
        st[1, n] = t[2] - t[1]; st[2, n] = t[4] - t[3]; st[3, n] = t[5] - t[4]; st[4, n] = t[6] - t[5]; st[5, n] = t[8] - t[7]
        n++; k = 0 } }
    function med(i,   a, j, l, x) { for (j = 0; j < n; j++) a[j] = st[i, j]
      for (j = 0; j < n; j++) for (l = j + 1; l < n; l++) if (a[l] < a[j]) { x = a[j]; a[j] = a[l]; a[l] = x }
      return a[int(n / 2)] * 1e6 }
    END {
      if (n == 0) { printf "   %-8s no probe seen whole by the captures\n", path; exit }
      sc = calls != "" ? sprintf("%.1f", calls / count) : "-"
      printf "   %-8s %8.1f %8.1f %8.1f %8.1f %8.1f %8d %14s\n", path, med(1), med(2), med(3), med(4), med(5), n, sc }'
}
if command -v tcpdump >/dev/null 2>&1; then
  echo "== where a ping's time goes ($SPLIT_COUNT probes, ${GAP_MS} ms apart; medians in us)"
  printf '   %-8s %8s %8s %8s %8s %8s %8s %14s\n' path "A out" "B in" "B host" "B out" "A in" probes "syscalls/probe"
  split_path tunnel "$TUN_A" "$TUN_B" "$PID_A" "$PID_B"
  [ "$WITH_OVPN" = 1 ] && split_path openvpn "$OVPN_A" "$OVPN_B" "$OPID_A" "$OPID_B"
else
  echo "== where a ping's time goes: skipped (no tcpdump)"
fi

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
