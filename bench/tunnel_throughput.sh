#!/usr/bin/env bash
# Throughput, latency and cost of a real tunnel, obfuscation on, side by side
# with the bare veth pair it runs over and with OpenVPN 2.6 over the same
# pair, all between two network namespaces of its own and in one run:
#
#   veth     the bare veth pair (192.0.2.1 -> 192.0.2.2)
#   tunnel   this tunnel, obfuscation on (10.77.0.1 -> 10.77.0.2, MTU 1404:
#            1420 less S4 = 16)
#   hiding   the same tunnel with size hiding switched on at both ends
#            through the configuration protocol for this path's runs
#   openvpn  OpenVPN point-to-point over UDP, TLS with throwaway certificates,
#            ChaCha20-Poly1305 data channel, no data-channel offload, the same
#            tunnel MTU (10.78.0.1 -> 10.78.0.2)
#
# For each path, with iperf3 from namespace A to B for BENCH_SECONDS
# (default 10) each:
#   - single-stream TCP and four-stream TCP (Mbit/s received, sender's TCP
#     retransmissions),
#   - UDP at an unlimited offered rate, 1372-byte payloads (so the inner
#     packet is 1400 bytes on every path): the delivered rate,
#   - ping round-trip time idle (50 pings, 10 ms apart) and under load (during
#     the single-stream TCP run, 20 ms apart),
#   - CPU time per gigabyte moved: iperf3's own (both ends) plus the tunnel
#     daemons' (both ends), over the bytes received. Kernel work done in
#     softirq context is charged to whatever task it interrupted, so it is an
#     estimate, comparable within one run.
# The paths alternate within each round (veth, tunnel, openvpn), BENCH_ROUNDS
# rounds (default 1). It prints a table per round, the ratios tunnel/veth and
# tunnel/openvpn, their medians over the rounds, the resident memory of each
# service, and where packets were dropped during the tunnel's TCP runs.
#
#   bash bench/tunnel_throughput.sh [BUILD_DIR]     (default build/linux)
#
# Root only; scripts/setup.sh installs iperf3, openvpn and openssl. Exits 0
# after a complete run (whatever the figures), 1 when a measurement could not
# be made, 77 when it cannot run here. BENCH_SKIP_OPENVPN=1 leaves OpenVPN out,
# BENCH_SKIP_HIDING=1 the size-hiding path;
# BENCH_KEEP=1 keeps the work folder (iperf3's JSON, the services' logs).
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/bench/lib_tunnel_pair.sh"
bt_bench_begin bench "${1:-}"

SECS="${BENCH_SECONDS:-10}"
ROUNDS="${BENCH_ROUNDS:-1}"
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }
tools=(iperf3 ping openssl perl awk)
[ "$WITH_OVPN" = 1 ] && tools+=(openvpn)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

bt_bench_pair_up || exit 1
bt_bench_iperf_server

# iperf JSONFILE ARGS...: one iperf3 client run from A.
iperf() { bt_bench_iperf "$SECS" "$@"; }

# iperf_fields JSONFILE: "Mbit/s bytes retransmits cpu_seconds" of a run
# (UDP: the delivered rate and bytes, lost datagrams in place of
# retransmissions).
iperf_fields() {
  perl -MJSON::PP -e '
    local $/; my $j = eval { decode_json(<STDIN>) } or do { print "\n"; exit };
    my $e = $j->{end} or do { print "\n"; exit };
    my $dur = $j->{start}{test_start}{duration} || 0;
    my $cpu = $e->{cpu_utilization_percent} || {};
    my $cpus = (($cpu->{host_total} || 0) + ($cpu->{remote_total} || 0)) / 100 * $dur;
    # The receiver'"'"'s view: what arrived (for UDP, what was delivered).
    my $r = $e->{sum_received} || $e->{sum};
    my $lost = $e->{sum_sent}{retransmits} // $r->{lost_packets} // 0;
    printf "%.1f %d %d %.3f\n", $r->{bits_per_second} / 1e6, $r->{bytes}, $lost, $cpus;' <"$1"
}

# pingstats ARGS...: mean round-trip time in ms from A.
pingstats() {
  ip netns exec "$BT_NS_A" ping -n -W 1 "$@" 2>/dev/null |
    sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' |
    awk '{ s += $1 } END { if (NR) printf "%.3f\n", s / NR }'
}

# netstats: dropped-packet counters of both namespaces, "name value" lines.
netstats() {
  local ns side
  for side in a b; do
    ns="$BT_NS_A"; [ "$side" = b ] && ns="$BT_NS_B"
    ip netns exec "$ns" cat /proc/net/snmp | awk -v s="$side" '
      /^Udp:/ { if (!h) { for (i = 2; i <= NF; i++) n[i] = $i; h = 1 } else for (i = 2; i <= NF; i++)
        if (n[i] ~ /RcvbufErrors|SndbufErrors|InErrors/) print s "-udp-" n[i], $i }'
    ip -n "$ns" -s link show "$BT_ADAPTER" 2>/dev/null | awk -v s="$side" '
      /RX:/ { getline; print s "-tun-rx-dropped", $4 } /TX:/ { getline; print s "-tun-tx-dropped", $4 }'
  done
}

# measure PATH ADDR PIDS...: runs every measurement over one path; leaves
# "tcp1 tcp4 udp retr1 retr4 ping_idle ping_load cpu_per_gb" in RESULT.
measure() {
  local path="$1" addr="$2"; shift 2
  local pids=("$@") t0 t1 f1 f4 fu ping_load pinger cpu bytes
  local idle
  idle="$(pingstats -c 50 -i 0.01 "$addr")"
  netstats >"$W/$path-drops-start"

  t0="$(bt_cputicks "${pids[@]}")"
  ( sleep 1; pingstats -c $((SECS * 50 - 100)) -i 0.02 "$addr" >"$W/ping-load" ) &
  pinger=$!
  iperf "$W/$path-tcp1.json" -c "$addr" || { echo "iperf3 over $path failed:" >&2; cat "$W/$path-tcp1.json" >&2; }
  wait "$pinger"
  t1="$(bt_cputicks "${pids[@]}")"
  ping_load="$(cat "$W/ping-load")"
  f1="$(iperf_fields "$W/$path-tcp1.json")"
  # CPU seconds per GB: iperf3's share plus the daemons', over bytes received.
  read -r _ bytes _ cpu <<<"$f1"
  cpu="$(awk -v c="${cpu:-0}" -v d=$((t1 - t0)) -v hz="$BT_HZ" -v b="${bytes:-0}" \
    'BEGIN { if (b > 0) printf "%.2f", (c + d / hz) / (b / 1e9); else print "?" }')"

  iperf "$W/$path-tcp4.json" -c "$addr" -P 4 || echo "iperf3 -P 4 over $path failed" >&2
  f4="$(iperf_fields "$W/$path-tcp4.json")"
  netstats >"$W/$path-drops-tcp"
  iperf "$W/$path-udp.json" -c "$addr" -u -b 0 -l 1372 || echo "iperf3 -u over $path failed" >&2
  fu="$(iperf_fields "$W/$path-udp.json")"

  local a1 r1 a4 r4 au
  read -r a1 _ r1 _ <<<"$f1"; read -r a4 _ r4 _ <<<"$f4"; read -r au _ _ _ <<<"$fu"
  RESULT="${a1:-?} ${a4:-?} ${au:-?} ${r1:-?} ${r4:-?} ${idle:-?} ${ping_load:-?} $cpu"
}

rss() { awk '/^VmRSS/ { print $2, $3 }' "/proc/$1/status" 2>/dev/null; }

# set_hiding true|false: size hiding at both ends of the tunnel.
set_hiding() {
  local dir
  for dir in "$A" "$B"; do
    bt_uapi "$dir" $'set=1\nsize_hiding='"$1"$'\n\n' | grep -qx "errno=0" ||
      { echo "cannot set size_hiding=$1" >&2; return 1; }
  done
}

# Size hiding right after the tunnel it is compared with.
[ "${BENCH_SKIP_HIDING:-0}" = 1 ] || paths=(veth tunnel hiding "${paths[@]:2}")
ALL="$W/results"
: >"$ALL"
failed=0
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS ($SECS s per run)"
  printf '   %-8s %10s %10s %10s %7s %7s %9s %9s %9s\n' path "TCP Mb/s" "4xTCP" "UDP dlv" retr1 retr4 "ping ms" "loaded" "CPU s/GB"
  for path in "${paths[@]}"; do
    case "$path" in
      veth) measure veth "$BT_ADDR_B" ;;
      tunnel) measure tunnel "$TUN_B" "$PID_A" "$PID_B" ;;
      hiding)
        if set_hiding true; then
          measure hiding "$TUN_B" "$PID_A" "$PID_B"
        else
          RESULT="? ? ? ? ? ? ? ?"
        fi
        set_hiding false ;;
      openvpn) measure openvpn "$OVPN_B" "$OPID_A" "$OPID_B" ;;
    esac
    # shellcheck disable=SC2086
    printf '   %-8s %10s %10s %10s %7s %7s %9s %9s %9s\n' "$path" $RESULT
    echo "$round $path $RESULT" >>"$ALL"
    case "$RESULT" in *'?'*) failed=1 ;; esac
  done
  awk -v r="$round" '$1 == r { for (i = 3; i <= 10; i++) v[$2, i] = $i }
    END {
      printf "   tunnel/veth:    TCP %.3f, 4xTCP %.3f, UDP %.3f, added ping %.3f ms idle, %.3f ms loaded\n",
        v["tunnel", 3] / v["veth", 3], v["tunnel", 4] / v["veth", 4], v["tunnel", 5] / v["veth", 5],
        v["tunnel", 8] - v["veth", 8], v["tunnel", 9] - v["veth", 9]
      if (("hiding", 3) in v && v["tunnel", 3] > 0)
        printf "   hiding/tunnel:  TCP %.3f, 4xTCP %.3f, UDP %.3f, CPU/GB %.2f\n",
          v["hiding", 3] / v["tunnel", 3], v["hiding", 4] / v["tunnel", 4], v["hiding", 5] / v["tunnel", 5],
          v["hiding", 10] / v["tunnel", 10]
      if (("openvpn", 3) in v && v["openvpn", 3] > 0)
        printf "   tunnel/openvpn: TCP %.2f, 4xTCP %.2f, UDP %.2f, ping idle %.3f vs %.3f ms, CPU/GB %.2f\n",
          v["tunnel", 3] / v["openvpn", 3], v["tunnel", 4] / v["openvpn", 4], v["tunnel", 5] / v["openvpn", 5],
          v["tunnel", 8], v["openvpn", 8], v["tunnel", 10] / v["openvpn", 10]
    }' "$ALL"
  echo "   drops during the tunnel's TCP runs (counter increases; the UDP flood is left out):"
  awk 'NR == FNR { b[$1] = $2; next } { d = $2 - b[$1]; if (d != 0) printf "     %s +%d\n", $1, d; else z++ }
    END { if (z) printf "     (%d other counters unchanged)\n", z }' "$W/tunnel-drops-start" "$W/tunnel-drops-tcp"
done

if [ "$ROUNDS" -gt 1 ]; then
  echo "== medians over $ROUNDS rounds"
  for path in "${paths[@]}"; do
    awk -v p="$path" '$2 == p { n++; for (i = 3; i <= 10; i++) v[i, n] = $i }
      function med(i,   a, k, j, t) { for (k = 1; k <= n; k++) a[k] = v[i, k]
        for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
      END { printf "   %-8s %10s %10s %10s %7s %7s %9s %9s %9s\n", p, med(3), med(4), med(5), med(6), med(7), med(8), med(9), med(10) }' "$ALL"
  done
  awk '{ v[$1, $2, 3] = $3; v[$1, $2, 4] = $4; v[$1, $2, 5] = $5; if ($1 > n) n = $1 }
    function med(a, m,   k, j, t) { for (k = 1; k <= m; k++) for (j = k + 1; j <= m; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
    END {
      for (i = 3; i <= 5; i++) { for (r = 1; r <= n; r++) { tv[r] = v[r, "tunnel", i] / v[r, "veth", i]
          to[r] = ((r, "openvpn", i) in v && v[r, "openvpn", i] > 0) ? v[r, "tunnel", i] / v[r, "openvpn", i] : 0 }
        name = i == 3 ? "TCP" : i == 4 ? "4xTCP" : "UDP"
        printf "   median ratio %-6s tunnel/veth %.3f", name, med(tv, n)
        if (to[1] > 0) printf ", tunnel/openvpn %.2f", med(to, n)
        printf "\n" }
    }' "$ALL"
fi

echo "== resident memory after the runs"
echo "   tunnel: A $(rss "$PID_A"), B $(rss "$PID_B")"
[ "$WITH_OVPN" = 1 ] && echo "   openvpn: A $(rss "$OPID_A"), B $(rss "$OPID_B")"
echo "== targets (tunnel): single-stream TCP >= 3x OpenVPN and >= 15% of veth; retransmissions near zero; added mean ping <= 0.1 ms idle"
[ "$failed" -eq 0 ] || { echo "a measurement failed"; exit 1; }
exit 0
