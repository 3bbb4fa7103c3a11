#!/usr/bin/env bash
# Endurance: a tunnel (obfuscation on) between two network namespaces of its
# own, kept busy with mixed traffic for BENCH_SOAK_SECONDS (default one hour)
# while the events of a long life happen to it, sampling both services as it
# goes:
#
#   traffic   a bulk TCP stream A -> B (iperf3, BENCH_SOAK_RATE, default 200M,
#             so the machine stays usable), small UDP datagrams A -> B
#             (iperf3, 64-byte payloads at BENCH_SOAK_UDP_RATE, default 1M), a
#             ping A -> B every 100 ms, and a checksummed TCP transfer of
#             BENCH_SOAK_TRANSFER_MB (default 8) random megabytes A -> B every
#             BENCH_SOAK_TRANSFER_SECONDS;
#   rekeys    left to the timers (a new session every two minutes or so):
#             counted from both logs and from `get`'s last handshake times;
#   roaming   every BENCH_SOAK_ROAM_SECONDS A's address on the veth changes
#             (192.0.2.1 and 192.0.2.11 in turn); B's `get` must name the
#             new endpoint;
#   set       every BENCH_SOAK_SET_SECONDS both sides get a configuration
#             `set` on their peer: the persistent keepalive switched between
#             0 and 25 and an extra allowed IP moved to the next /24 (the old
#             one removed); `get` must show exactly the result;
#   down/up   every BENCH_SOAK_DOWNUP_SECONDS the adapter of one side (B and
#             A in turn) is set down for BENCH_SOAK_DOWN_SECONDS (default 2)
#             and up again; the ping must answer again within
#             BENCH_SOAK_BACK_SECONDS (default 20) and the side's routes
#             through the adapter must be what they were.
# The intervals default to the hourly ones (transfer 60 s, set 60 s, roaming
# 300 s, down/up 600 s) scaled down in proportion with a shorter run (not
# below 20, 10, 30 and 60 s), so that a run of five to ten minutes has every
# event at least twice; each variable sets its own.
#
# Every BENCH_SOAK_SAMPLE_SECONDS (default 10), for each service: resident
# memory (VmRSS, and RssAnon, the part that is not pages of files), open
# files, threads, the size of its log (debug.log plus its rotated
# debug.log.1) and the memory its packet pools keep (from its last "Packet
# pools reached ..." line: the pools keep every buffer they made, so their
# high-water is memory the process keeps by design, bounded by the queues).
# With the malloc probe (bench/tools/malloc_probe.c, built as
# libbt_malloc_probe.so beside the binary, or BENCH_SOAK_MALLOC_PROBE=path),
# also glibc's own view: the bytes in use and the bytes it holds from the
# system. The report gives each one's first and last values and its
# least-squares slope per hour, over the whole run and after the first
# BENCH_SOAK_WARMUP_SECONDS (default 600, or a fifth of a shorter run), and
# flags what grows after the warm-up: resident memory less the pools' faster
# than BENCH_SOAK_RSS_SLOPE_KB kB per hour (default 1024), open files or
# threads above their early values. The pools' own growth is reported apart,
# with whether it levelled off (no new high-water in the last quarter); their
# line comes at each eighth of a doubling, so the memory taken out lags what
# they hold by at most an eighth. It also gives the transfers, the ping
# series (loss, round trip, the time back after each up and the largest gap
# between answers outside the down/up windows, a window running from the
# down to the first answer after the up), the handshakes and the most
# frequent log lines.
#
#   bash bench/soak.sh [BUILD_DIR]     (default build/linux)
#
# Root only; installs iperf3, iputils-ping, openssl and perl when missing.
# Exits 1 when a transfer arrives different from what was sent, when two
# answered pings are more than 1 s apart outside the down/up windows, when an
# event does not take effect (a `set` refused or not shown by `get`, the
# endpoint not followed, the tunnel not back or its routes not restored after
# up) or a service ends; 0 otherwise, whatever the slopes (those are
# reported); 77 when it cannot run here.
# BENCH_KEEP=1 keeps the work folder (samples, events, logs, ping series).
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-soak-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
SOAK="${BENCH_SOAK_SECONDS:-3600}"
# scaled BASE FLOOR: BASE seconds of the hourly schedule, shorter in
# proportion for a shorter run, never below FLOOR.
scaled() { awk -v b="$1" -v f="$2" -v s="$SOAK" 'BEGIN { v = int(b * (s < 3600 ? s / 3600 : 1)); print v < f ? f : v }'; }
XFER_EVERY="${BENCH_SOAK_TRANSFER_SECONDS:-$(scaled 60 20)}"
SET_EVERY="${BENCH_SOAK_SET_SECONDS:-$(scaled 60 10)}"
ROAM_EVERY="${BENCH_SOAK_ROAM_SECONDS:-$(scaled 300 30)}"
DOWNUP_EVERY="${BENCH_SOAK_DOWNUP_SECONDS:-$(scaled 600 60)}"
DOWN_FOR="${BENCH_SOAK_DOWN_SECONDS:-2}"
# How soon after up the tunnel must answer again. The side that stayed up
# learns that the other lost its sessions only from its own timers (no
# answer for 10 s, then a new handshake after 5 s more), unless the side that
# came up has a persistent keepalive and so starts a handshake itself.
BACK_WITHIN="${BENCH_SOAK_BACK_SECONDS:-20}"
SAMPLE_EVERY="${BENCH_SOAK_SAMPLE_SECONDS:-10}"
WARMUP="${BENCH_SOAK_WARMUP_SECONDS:-$((SOAK / 5 < 600 ? SOAK / 5 : 600))}"
RSS_SLOPE_KB="${BENCH_SOAK_RSS_SLOPE_KB:-1024}"
RATE="${BENCH_SOAK_RATE:-200M}"
UDP_RATE="${BENCH_SOAK_UDP_RATE:-1M}"
XFER_MB="${BENCH_SOAK_TRANSFER_MB:-8}"
# Longest a single iperf3 run lasts; the streams are series of runs.
CHUNK=30

[ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }

# The packages, installed when missing (and only those).
. "$ROOT/bench/lib_packages.sh"
bt_bench_install iperf3 iputils-ping openssl perl iproute2 || exit 1

W="$(mktemp -d /tmp/bt-soak.XXXXXX)"
# Background loops of this script (traffic series, the transfer in flight):
# each ends its own child when it is told to stop.
LOOP_PIDS=()
XFER_PID=
stop_loops() {
  local pid
  touch "$W/stop"
  for pid in "${LOOP_PIDS[@]}" $XFER_PID; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${LOOP_PIDS[@]}" $XFER_PID; do wait "$pid" 2>/dev/null; done
  LOOP_PIDS=(); XFER_PID=
}
trap 'stop_loops; bt_netns_teardown; [ -n "${BENCH_KEEP:-}" ] && echo "kept $W" || rm -rf "$W"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bt_netns_setup || { echo "cannot set the namespaces up"; exit 1; }
TUN_A=10.77.0.1; TUN_B=10.77.0.2
PORT_A=51820
ADDRS_A=("$BT_ADDR_A" 192.0.2.11)
# The malloc probe (bench/tools/malloc_probe.c), when given, goes into both
# services only.
PROBE="${BENCH_SOAK_MALLOC_PROBE:-}"
if [ -z "$PROBE" ] && [ -e "$build/libbt_malloc_probe.so" ]; then PROBE="$build/libbt_malloc_probe.so"; fi
mkdir -p "$W/malloc"
if [ -n "$PROBE" ]; then
  LD_PRELOAD="$(readlink -f "$PROBE")" BT_MALLOC_PROBE_DIR="$W/malloc" BT_MALLOC_PROBE_SECONDS="${BENCH_SOAK_SAMPLE_SECONDS:-10}" \
    bt_tunnel_pair_up "$W" "$build/brenskal-tunnel" "$TUN_A" "$TUN_B"
else
  bt_tunnel_pair_up "$W" "$build/brenskal-tunnel" "$TUN_A" "$TUN_B"
fi || { bt_show_logs "$W"/{a,b}/{debug,out}.log; exit 1; }
SIDES=(A B)
declare -A DIR=([A]="$A" [B]="$B") PID=([A]="$PID_A" [B]="$PID_B") NS=([A]="$BT_NS_A" [B]="$BT_NS_B")
declare -A PEER_HEX
# Each side's one peer, as its `get` names it.
PEER_HEX[A]="$(bt_get "$A" | bt_get_field public_key)"
PEER_HEX[B]="$(bt_get "$B" | bt_get_field public_key)"
if [ -z "${PEER_HEX[A]}" ] || [ -z "${PEER_HEX[B]}" ]; then echo "cannot read the peers' keys"; exit 1; fi

now() { date +%s.%N; }
T0="$(now)"
echo "$T0" >"$W/t0"
event() { echo "$(now) $*" >>"$W/events"; }
failed=0
finding() { echo "   FINDING: $*"; echo "$(now) $*" >>"$W/findings"; failed=1; }

# ---- traffic ------------------------------------------------------------------
# A client cut off by a down leaves its server busy until the receive timeout.
(exec ip netns exec "$BT_NS_B" iperf3 -s -p 5202 --rcv-timeout 5000 >"$W/iperf-bulk-server.log" 2>&1 </dev/null) &
BT_NS_PIDS+=("$!")
(exec ip netns exec "$BT_NS_B" iperf3 -s -p 5203 --rcv-timeout 5000 >"$W/iperf-udp-server.log" 2>&1 </dev/null) &
BT_NS_PIDS+=("$!")
for _ in $(seq 50); do
  [ "$(ip netns exec "$BT_NS_B" ss -ltn 2>/dev/null | grep -cE ':520[23] ')" -ge 2 ] && break
  sleep 0.1
done

# series NAME ARGS...: iperf3 runs from A of CHUNK seconds each, one after the
# other until told to stop; each run's JSON in $W/NAME.N.json.
series() {
  local name="$1" n=0 child
  shift
  trap 'kill -TERM $child 2>/dev/null; wait $child 2>/dev/null; exit 0' TERM
  while [ ! -e "$W/stop" ]; do
    n=$((n + 1))
    ip netns exec "$BT_NS_A" iperf3 -J -t "$CHUNK" "$@" >"$W/$name.$n.json" 2>"$W/$name.$n.err" </dev/null &
    child=$!
    wait "$child"
    # The server may still be closing the previous run.
    sleep 0.2
  done
}
series bulk -c "$TUN_B" -p 5202 -b "$RATE" &
LOOP_PIDS+=("$!")
series udp -c "$TUN_B" -p 5203 -u -b "$UDP_RATE" -l 64 &
LOOP_PIDS+=("$!")
(exec ip netns exec "$BT_NS_A" ping -D -n -i 0.1 "$TUN_B" >"$W/ping.log" 2>"$W/ping.err" </dev/null) &
PING_PID=$!
BT_NS_PIDS+=("$PING_PID")

# transfer N: one checksummed transfer A -> B on port 5201 (in the
# background); its result line ("N ok SECONDS" or "N FAIL why") goes to
# $W/transfers.
transfer() {
  local n="$1" d="$W/xfer" want got recv send t0 why=""
  trap 'kill -TERM $recv $send 2>/dev/null; wait 2>/dev/null; exit 0' TERM
  mkdir -p "$d"
  head -c $((XFER_MB * 1024 * 1024)) /dev/urandom >"$d/payload"
  want="$(sha256sum <"$d/payload" | cut -d' ' -f1)"
  t0="$(now)"
  ip netns exec "$BT_NS_B" perl "$BT_TOOL" tcp-recv "$TUN_B" 5201 120 >"$d/received" 2>"$d/recv.err" &
  recv=$!
  ip netns exec "$BT_NS_A" perl "$BT_TOOL" tcp-send "$TUN_B" 5201 120 <"$d/payload" 2>"$d/send.err" &
  send=$!
  wait "$send" || why="send failed: $(head -c 200 "$d/send.err")"
  wait "$recv" || why="${why:+$why; }receive failed: $(head -c 200 "$d/recv.err")"
  got="$(sha256sum <"$d/received" | cut -d' ' -f1)"
  if [ -z "$why" ] && [ "$want" != "$got" ]; then
    why="$(stat -c %s "$d/received") bytes arrived with sha256 $got, want $want"
  fi
  if [ -z "$why" ]; then
    echo "$n ok $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')" >>"$W/transfers"
  else
    echo "$n FAIL $why" >>"$W/transfers"
  fi
  rm -f "$d/payload" "$d/received"
}
xfer_running() { [ -n "$XFER_PID" ] && kill -0 "$XFER_PID" 2>/dev/null; }
xfer_wait() {
  [ -n "$XFER_PID" ] || return 0
  wait "$XFER_PID" 2>/dev/null
  XFER_PID=
}

# ---- sampling -----------------------------------------------------------------
# One line per side: elapsed seconds, side, VmRSS kB, open files, threads,
# log bytes, last handshake (s.ns), rx and tx bytes of the peer, RssAnon kB
# (the resident memory less the pages of files, the libraries' code among
# them, which fill in as code runs for the first time), the pools' kB (their
# last high-water line), and from the malloc probe (0 without it) the kB
# malloc has in use and the kB it holds from the system.
sample() {
  local s t p d g hs ns rx tx rss anon threads fds logsize pools inuse held
  t="$(awk -v a="$T0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')"
  for s in "${SIDES[@]}"; do
    p="${PID[$s]}"; d="${DIR[$s]}"
    rss="$(awk '/^VmRSS/ { print $2 }' "/proc/$p/status" 2>/dev/null)"
    anon="$(awk '/^RssAnon/ { print $2 }' "/proc/$p/status" 2>/dev/null)"
    threads="$(awk '/^Threads/ { print $2 }' "/proc/$p/status" 2>/dev/null)"
    fds="$(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
    [ -n "$rss" ] && [ -n "$threads" ] || continue
    logsize="$(cat "$d/debug.log" "$d/debug.log.1" 2>/dev/null | wc -c)"
    pools="$(cat "$d/debug.log.1" "$d/debug.log" 2>/dev/null | sed -n 's/.*Packet pools reached .*: about \([0-9]*\) kB.*/\1/p' | tail -n 1)"
    read -r inuse held < <(tail -n 1 "$W/malloc/malloc.$p" 2>/dev/null | awk '{ printf "%d %d\n", ($4 + $3) / 1024, ($2 + $3) / 1024 }')
    g="$(bt_get "$d")"
    hs="$(bt_get_field last_handshake_time_sec <<<"$g")"
    ns="$(bt_get_field last_handshake_time_nsec <<<"$g")"
    rx="$(bt_get_field rx_bytes <<<"$g")"
    tx="$(bt_get_field tx_bytes <<<"$g")"
    printf '%s %s %s %s %s %s %s.%09d %s %s %s %s %s %s\n' "$t" "$s" "$rss" "$fds" "$threads" "$logsize" \
      "${hs:-0}" "$((10#${ns:-0}))" "${rx:-0}" "${tx:-0}" "${anon:-0}" "${pools:-0}" "${inuse:-0}" "${held:-0}" >>"$W/samples"
  done
}

# ---- events -------------------------------------------------------------------
# wait_for SECONDS COMMAND...: COMMAND until it succeeds, at most SECONDS.
wait_for() {
  local end i
  end=$(($(date +%s) + $1)); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

SETS=0
do_set() {
  local s d pka prefix old req g want got
  SETS=$((SETS + 1))
  pka=$((SETS % 2 ? 25 : 0))
  prefix="10.99.$((SETS % 250)).0/24"
  old="10.99.$(((SETS - 1) % 250)).0/24"
  for s in "${SIDES[@]}"; do
    d="${DIR[$s]}"
    req="set=1"$'\n'"public_key=${PEER_HEX[$s]}"$'\n'"persistent_keepalive_interval=$pka"$'\n'
    req+="allowed_ip=$prefix"$'\n'
    [ "$SETS" -gt 1 ] && req+="allowed_ip=-$old"$'\n'
    got="$(bt_uapi "$d" "$req"$'\n')"
    [ "$got" = "errno=0" ] || { finding "set $SETS on $s answered '$got'"; continue; }
    g="$(bt_get "$d")"
    want="$([ "$s" = A ] && echo "$TUN_B/32" || echo "$TUN_A/32") $prefix"
    got="$(sed -n 's/^allowed_ip=//p' <<<"$g" | sort | paste -sd' ')"
    want="$(tr ' ' '\n' <<<"$want" | sort | paste -sd' ')"
    [ "$got" = "$want" ] || finding "after set $SETS $s's allowed IPs are '$got', want '$want'"
    got="$(bt_get_field persistent_keepalive_interval <<<"$g")"
    [ "$got" = "$pka" ] || finding "after set $SETS $s's keepalive is '$got', want $pka"
  done
  event "set $SETS keepalive=$pka allowed_ip=$prefix"
}

ROAMS=0
endpoint_is() { [ "$(bt_get "$B" | bt_get_field endpoint)" = "$1" ]; }
do_roam() {
  local from to t0
  ROAMS=$((ROAMS + 1))
  from="${ADDRS_A[$(((ROAMS - 1) % 2))]}"
  to="${ADDRS_A[$((ROAMS % 2))]}"
  t0="$(now)"
  event "roam $ROAMS $from -> $to"
  ip -n "$BT_NS_A" address del "$from/$BT_LINK_PREFIX" dev bt-veth-a &&
    ip -n "$BT_NS_A" address add "$to/$BT_LINK_PREFIX" dev bt-veth-a ||
    { finding "cannot move A's address from $from to $to"; return; }
  if wait_for 10 endpoint_is "$to:$PORT_A"; then
    echo "$ROAMS $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')" >>"$W/roams"
  else
    finding "roam $ROAMS: B's endpoint for A is '$(bt_get "$B" | bt_get_field endpoint)' 10 s after A moved to $to"
  fi
}

DOWNUPS=0
tunnel_answers() { ip netns exec "$BT_NS_A" ping -n -q -c1 -W1 "$TUN_B" >/dev/null 2>&1; }
routes_of() { ip -n "${NS[$1]}" -4 route show dev "$BT_ADAPTER" 2>/dev/null | sort; }
do_downup() {
  local s before after
  DOWNUPS=$((DOWNUPS + 1))
  s="${SIDES[$((DOWNUPS % 2))]}"
  before="$(routes_of "$s")"
  event "down $DOWNUPS $s"
  now >>"$W/windows"
  ip -n "${NS[$s]}" link set "$BT_ADAPTER" down || finding "cannot set $s's adapter down"
  sleep "$DOWN_FOR"
  ip -n "${NS[$s]}" link set "$BT_ADAPTER" up || finding "cannot set $s's adapter up"
  sed -i '$ s/$/ '"$(now)"' '"$s"'/' "$W/windows"
  event "up $DOWNUPS $s"
  wait_for "$BACK_WITHIN" tunnel_answers ||
    finding "down/up $DOWNUPS of $s: no answer through the tunnel $BACK_WITHIN s after up"
  after="$(routes_of "$s")"
  [ "$before" = "$after" ] ||
    finding "down/up $DOWNUPS of $s: its routes through $BT_ADAPTER were [$(paste -sd';' <<<"$before")], after up [$(paste -sd';' <<<"$after")]"
}

# ---- the run ------------------------------------------------------------------
echo "== soak: $SOAK s; transfer every $XFER_EVERY s ($XFER_MB MB), set every $SET_EVERY s, roaming every $ROAM_EVERY s, down/up (${DOWN_FOR} s) every $DOWNUP_EVERY s, samples every $SAMPLE_EVERY s; bulk TCP at $RATE, 64-byte UDP at $UDP_RATE, ping every 100 ms"
: >"$W/samples"; : >"$W/events"; : >"$W/transfers"; : >"$W/windows"; : >"$W/roams"
start=$SECONDS
next_sample=0; next_set=$SET_EVERY; next_xfer=0
next_roam=$((ROAM_EVERY / 2)); next_downup=$DOWNUP_EVERY
XFERS=0
last_note=0
while :; do
  t=$((SECONDS - start))
  for s in "${SIDES[@]}"; do
    kill -0 "${PID[$s]}" 2>/dev/null || { finding "service $s ended at ${t} s"; break 2; }
  done
  [ "$t" -ge "$SOAK" ] && break
  if [ "$t" -ge "$next_sample" ]; then sample; next_sample=$((next_sample + SAMPLE_EVERY)); fi
  if [ "$t" -ge "$next_set" ]; then do_set; next_set=$((next_set + SET_EVERY)); fi
  if [ "$t" -ge "$next_roam" ]; then do_roam; next_roam=$((next_roam + ROAM_EVERY)); fi
  if [ "$t" -ge "$next_downup" ]; then
    xfer_wait
    do_downup
    next_downup=$((next_downup + DOWNUP_EVERY))
  fi
  if [ "$t" -ge "$next_xfer" ] && ! xfer_running; then
    xfer_wait
    XFERS=$((XFERS + 1))
    transfer "$XFERS" &
    XFER_PID=$!
    next_xfer=$((next_xfer + XFER_EVERY))
  fi
  if [ $((t - last_note)) -ge 300 ]; then
    echo "   ${t} s: $SETS sets, $ROAMS roams, $DOWNUPS down/ups, $XFERS transfers"
    last_note=$t
  fi
  sleep 0.2
done
xfer_wait
sample
T1="$(now)"
kill -INT "$PING_PID" 2>/dev/null
wait "$PING_PID" 2>/dev/null
stop_loops

# ---- report -------------------------------------------------------------------
elapsed="$(awk -v a="$T0" -v b="$T1" 'BEGIN { printf "%.0f", b - a }')"
echo "== $elapsed s: $SETS sets, $ROAMS roams, $DOWNUPS down/ups, $XFERS transfers"

echo "== transfers ($XFER_MB MB each, SHA-256 compared)"
ok="$(awk '$2 == "ok"' "$W/transfers" | wc -l)"
awk '$2 == "ok" { n++; s += $3; if ($3 > m) m = $3 } END { if (n) printf "   %d intact, %.2f s mean, %.2f s longest\n", n, s / n, m }' "$W/transfers"
while read -r line; do
  finding "transfer ${line/ FAIL / failed: }"
done < <(awk '$2 == "FAIL"' "$W/transfers")
[ "$ok" -gt 0 ] || finding "no transfer completed"

echo "== traffic"
# series_report NAME: what the iperf3 runs of a series moved.
series_report() {
  perl -MJSON::PP -e '
    my ($runs, $bad, $bytes, $secs, $retr, $lost, $pk) = (0) x 7;
    for my $f (@ARGV) {
      open my $h, "<", $f or next; local $/; my $t = <$h>; next unless length $t;
      $runs++;
      my $j = eval { decode_json($t) };
      # A run the server refused while it closed the previous one.
      if ($j && ($j->{error} // "") =~ /busy/) { $runs--; next }
      if (!$j || $j->{error} || !$j->{end}) { $bad++; next }
      my $e = $j->{end}; my $r = $e->{sum_received} || $e->{sum};
      $bytes += $r->{bytes}; $secs += $r->{seconds};
      $retr += $e->{sum_sent}{retransmits} // 0;
      $lost += $r->{lost_packets} // 0; $pk += $r->{packets} // 0;
    }
    printf "%d %d %.3f %.1f %d %d %d\n", $runs, $bad, $bytes / 1e9, $secs ? $bytes * 8 / $secs / 1e6 : 0, $retr, $lost, $pk;' "$W/$1".*.json
}
read -r runs bad gb mbit retr _ _ <<<"$(series_report bulk)"
echo "   bulk TCP: $runs runs ($bad cut short), $gb GB at $mbit Mbit/s mean, $retr retransmissions"
read -r runs bad _ _ _ lost pk <<<"$(series_report udp)"
echo "   small UDP: $runs runs ($bad cut short), $lost of $pk datagrams lost (the down/up windows included)"

echo "== ping every 100 ms"
# The windows are from down to up; a gap that spans one counts its parts
# before the down and after the up (the time the tunnel takes to come back).
sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' "$W/ping.log" | sort -n | awk '{ v[++n] = $1 }
  END { if (!n) exit; p = int(n * 0.99); if (p < 1) p = 1
    printf "   %d answers, round trip median %.3f ms, 99%% %.3f ms, max %.3f ms\n", n, v[int((n + 1) / 2)], v[p], v[n] }'
# A window runs from a down to the first answer after its up: the time back
# is reported for each and held to BACK_WITHIN; a gap that spans a window
# counts only its part before the down. A gap between answers to
# consecutive probes is no loss: ping sent nothing in between (the pinger
# itself was held up, on a loaded machine by its own writes or the
# scheduler), so it is reported apart and not held against the tunnel.
awk -v t0="$T0" -v t1="$T1" -v windows="$W/windows" -v within="$BACK_WITHIN" '
  BEGIN { while ((getline l < windows) > 0) { split(l, f, " "); n++; d[n] = f[1]; u[n] = f[2]; side[n] = f[3] } }
  match($0, /^\[[0-9.]+\]/) && / time=/ {
    t[++r] = substr($0, 2, RLENGTH - 2)
    q[r] = match($0, /icmp_seq=[0-9]+/) ? substr($0, RSTART + 9, RLENGTH - 9) + 0 : -1
  }
  END {
    if (!r) { print "   no ping answered"; print "GAP 999 0"; exit }
    t[r + 1] = t1; q[r + 1] = -1; big = 0; at = 0; stalls = 0; stall = 0; stallAt = 0
    for (i = 1; i <= r; i++) {
      a = t[i]; b = t[i + 1]; g = b - a
      if (q[i] >= 0 && q[i + 1] == q[i] + 1 && g > 1) {
        stalls++
        if (g > stall) { stall = g; stallAt = a - t0 }
        continue
      }
      for (k = 1; k <= n; k++) if (a < u[k] && b > d[k]) { g = d[k] - a; back[k] = b - u[k] }
      if (g > big) { big = g; at = a - t0 }
    }
    if (stalls) printf "   pinger held up (no probe sent for over 1 s, nothing lost): %d times, longest %.2f s at %.0f s\n", stalls, stall, stallAt
    for (k = 1; k <= n; k++) {
      line = line sprintf(" %s %.2f", side[k], (k in back) ? back[k] : -1)
      if ((k in back) && back[k] > within) printf "BACK %d %s %.2f\n", k, side[k], back[k]
    }
    if (n) printf "   back after each up (side, seconds from up to the next answer):%s\n", line
    printf "   largest gap between answers outside the down/up windows: %.2f s, at %.0f s\n", big, at
    printf "GAP %.3f %.0f\n", big, at
  }' "$W/ping.log" >"$W/ping.report"
grep -v '^GAP\|^BACK' "$W/ping.report"
while read -r _ k side secs; do
  finding "down/up $k of $side: the ping came back $secs s after up (allowed $BACK_WITHIN s)"
done < <(grep '^BACK' "$W/ping.report")
tail -n 2 "$W/ping.log" | grep -E 'transmitted' | sed 's/^/   /'
read -r _ gap gap_at < <(grep '^GAP' "$W/ping.report")
if awk -v g="${gap:-999}" 'BEGIN { exit !(g > 1) }'; then
  finding "a gap of $gap s between answered pings at $gap_at s; events around it:"
  awk -v t0="$T0" -v at="$gap_at" '{ e = $1 - t0; if (e > at - 15 && e < at + 15) printf "      %.1f s %s\n", e, substr($0, index($0, " ") + 1) }' "$W/events"
fi

echo "== events"
awk '{ n++; s += $2; if ($2 > m) m = $2 } END { if (n) printf "   roaming: B followed %d moves, %.2f s mean, %.2f s longest\n", n, s / n, m }' "$W/roams"
for s in "${SIDES[@]}"; do
  d="${DIR[$s]}"
  bt_instance_log "$d" >"$W/log-$s"
  echo "   $s: $(grep -c 'Received handshake response' "$W/log-$s") handshakes it initiated completed," \
    "$(grep -c 'Sending handshake initiation' "$W/log-$s") initiations sent," \
    "$(grep -c 'Retrying handshake\|did not complete' "$W/log-$s") retries or give-ups," \
    "$(grep -c 'Interface down requested' "$W/log-$s") downs, $(grep -c 'Interface up requested' "$W/log-$s") ups"
done
hs="$(cat "$W/log-A" "$W/log-B" | grep -c 'Received handshake response')"
echo "   handshakes completed: $hs (timers alone: about $((elapsed / 120)); each down/up may add one);" \
  "distinct last-handshake times sampled: A $(awk '$2 == "A" { print $7 }' "$W/samples" | sort -u | wc -l)," \
  "B $(awk '$2 == "B" { print $7 }' "$W/samples" | sort -u | wc -l)"
echo "   most frequent log lines (numbers and peers folded):"
cat "$W/log-A" "$W/log-B" | cut -d' ' -f3- | sed -E 's/peer\([^)]*\)/peer(..)/g; s/[0-9]+/N/g' |
  sort | uniq -c | sort -rn | head -n 6 | sed 's/^/     /'

echo "== the services, sampled every $SAMPLE_EVERY s (slopes per hour, least squares; after the first $WARMUP s)"
printf '   %-4s %-14s %12s %12s %12s %14s %14s\n' side what first last max "slope all" "slope late"
for s in "${SIDES[@]}"; do
  awk -v side="$s" -v warm="$WARMUP" -v rss_limit="$RSS_SLOPE_KB" '
    $2 == side {
      n++; t[n] = $1; v[n, 3] = $3; v[n, 4] = $4; v[n, 5] = $5; v[n, 6] = $6; v[n, 10] = $10
      v[n, 11] = $11 + 0; v[n, 12] = $12 + 0; v[n, 13] = $13 + 0
      # The resident memory less what the pools keep by design.
      v[n, 20] = $3 - v[n, 11]; v[n, 21] = $10 - v[n, 11]
      if ($13 > 0) probe = 1
    }
    function slope(c, from,   i, k, sx, sy, sxx, sxy, x) {
      k = 0; sx = sy = sxx = sxy = 0
      for (i = 1; i <= n; i++) if (t[i] >= from) { x = t[i] / 3600; k++; sx += x; sy += v[i, c]; sxx += x * x; sxy += x * v[i, c] }
      if (k < 3 || k * sxx - sx * sx == 0) return "-"
      return (k * sxy - sx * sy) / (k * sxx - sx * sx)
    }
    END {
      name[3] = "VmRSS kB"; name[10] = "RssAnon kB"; name[4] = "open files"; name[5] = "threads"; name[6] = "log bytes"
      name[11] = "pools kB"; name[20] = "VmRSS-pools"; name[21] = "RssAnon-pools"
      name[12] = "malloc use kB"; name[13] = "malloc held kB"
      ncols = split(probe ? "3 10 11 20 21 12 13 4 5 6" : "3 10 11 20 21 4 5 6", cols, " ")
      for (ci = 1; ci <= ncols; ci++) {
        c = cols[ci]
        m = 0; for (i = 1; i <= n; i++) if (v[i, c] > m) m = v[i, c]
        a = slope(c, 0); l = slope(c, warm)
        printf "   %-4s %-14s %12d %12d %12d %14s %14s\n", side, name[c], v[1, c], v[n, c], m,
          a == "-" ? a : sprintf("%+.1f", a), l == "-" ? l : sprintf("%+.1f", l)
        # Open files and threads are counts that should not move at all once
        # warm: the largest of the last quarter against the largest of the
        # first quarter after the warm-up.
        if (c == 4 || c == 5) {
          k = 0; for (i = 1; i <= n; i++) if (t[i] >= warm) idx[++k] = i
          early = late = 0
          for (i = 1; i <= k; i++) { x = v[idx[i], c]; if (i <= k / 4 && x > early) early = x; if (i > 3 * k / 4 && x > late) late = x }
          if (k >= 8 && late > early) printf "GROWS %s %s: %d early after the warm-up, %d at the end\n", side, name[c], early, late
        }
        # Resident memory is judged without the pools, whose growth is their
        # high-water (reported below); the rest should not grow once warm.
        if ((c == 20 || c == 21) && l != "-" && l > rss_limit)
          printf "GROWS %s %s: %+.0f kB per hour after the warm-up (limit %d)\n", side, name[c], l, rss_limit
        if (c == 11) {
          for (i = 1; i <= n; i++) if (t[i] <= t[n] - (t[n] - t[1]) / 4) q = v[i, c]
          if (v[n, c] > q) pools = sprintf("POOLS %s: the packet pools grew %d kB in all, %d kB of it in the last quarter of the run (no sign yet that they levelled off)", side, v[n, c] - v[1, c], v[n, c] - q)
          else pools = sprintf("POOLS %s: the packet pools grew %d kB in all, none in the last quarter of the run (their high-water levelled off)", side, v[n, c] - v[1, c])
        }
      }
      if (pools != "") print pools
    }' "$W/samples"
done >"$W/slopes"
grep -v '^GROWS\|^POOLS' "$W/slopes"
grep '^POOLS' "$W/slopes" | sed 's/^POOLS /   /'
grep '^GROWS' "$W/slopes" | sed 's/^GROWS /   GROWS: /'
grep -q '^GROWS' "$W/slopes" || echo "   nothing grows beyond noise after the warm-up"
awk '$2 == "A" && $6 > 0 { n++ } END { exit !n }' "$W/samples" ||
  echo "   (no log size for A: the instance logs elsewhere)"

if [ "$failed" -ne 0 ]; then
  echo "== soak: FAILED"
  bt_show_logs "$A/out.log" "$B/out.log"
  exit 1
fi
echo "== soak: ok"
exit 0
