#!/usr/bin/env bash
# How well a size-and-timing classifier of our own tells the tunnel's flows
# from other UDP traffic made on this machine: two namespaces joined by a
# veth pair, every flow captured on the veth, a random forest trained on one
# capture and tested on a second one (bench/classifier/flow_classifier.py).
#
# Classes, BENCH_FLOWS flows each per capture (default 10: about five
# minutes for classes a, b and d), each flow its own outer 5-tuple with its
# own handshake:
#   a  the tunnel without obfuscation keys
#   b  the tunnel with the obfuscation of dist/pair-server.conf and
#      dist/pair-client.conf (each end its own file's keys)
#   c  as b, plus the lines in CLASS_C_EXTRA in both ends' [Interface]
#      (default "SizeHiding = on"); left out when CLASS_C_EXTRA is set empty
#   d  other UDP: DNS queries (dig to dnsmasq), an iperf3 UDP stream, QUIC
#      transfers (ngtcp2's example client and server), in turn
# A tunnel flow is a fresh pair of instances with fresh keys, the client on
# a random port and the server on 51820, carrying pings (up to
# BENCH_FLOW_SECONDS, default 2, of them, 0.2 s apart), a TCP transfer of
# random size (iperf3, either way) and a few DNS queries, in random order;
# the iperf3 UDP streams of class d last BENCH_FLOW_SECONDS.
#
#   bash bench/obfuscation_classifier.sh [BUILD_DIR]     (default build/linux)
#
# Root only. Installs what it lacks from Debian's packages (scikit-learn,
# numpy, ngtcp2's client and server, dnsmasq, dig, tcpdump, iperf3). Exits 0
# after a complete run, 1 when the run failed, 77 when it cannot run here.
# BENCH_CLASSES="a b c d" picks the classes; BENCH_KEEP=1 keeps the work
# folder (captures, manifests, the features of every flow).
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-cls-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"
PY=/usr/bin/python3
CLASSIFIER="$ROOT/bench/classifier/flow_classifier.py"

if [ "${1:-}" = "--self-test" ]; then
  exec "$PY" "$CLASSIFIER" --self-test
fi

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
FLOWS="${BENCH_FLOWS:-10}"
FLOW_SECS="${BENCH_FLOW_SECONDS:-2}"
CLASS_C_EXTRA="${CLASS_C_EXTRA-SizeHiding = on}"
read -r -a CLASSES <<<"${BENCH_CLASSES:-a b c d}"

[ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
bt_netns_require || exit 77
[ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }

# The packages, installed when missing (and only those).
. "$ROOT/bench/lib_packages.sh"
bt_bench_install python3-sklearn python3-numpy ngtcp2-client ngtcp2-server dnsmasq-base bind9-dnsutils \
  tcpdump iperf3 openssl iputils-ping || exit 1
"$PY" "$CLASSIFIER" --self-test >/dev/null || { echo "the feature extraction fails its self-test"; exit 1; }

has_class() { local c; for c in "${CLASSES[@]}"; do [ "$c" = "$1" ] && return 0; done; return 1; }
if has_class c && [ -z "$CLASS_C_EXTRA" ]; then
  echo "note: class c left out: CLASS_C_EXTRA is empty"
  read -r -a CLASSES <<<"$(printf '%s ' "${CLASSES[@]}" | sed 's/\bc //')"
fi
[ "${#CLASSES[@]}" -ge 2 ] || { echo "needs at least two classes (BENCH_CLASSES)"; exit 1; }

W="$(mktemp -d /tmp/bt-cls.XXXXXX)"
trap 'bt_netns_teardown; [ -n "${BENCH_KEEP:-}" ] && echo "kept $W" || rm -rf "$W"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bt_netns_setup || { echo "cannot set the namespaces up"; exit 1; }
# A sender's segmentation offload (UDP_SEGMENT) hands the veth one datagram
# of many segments, which the capture would see whole: with one segment at
# most per packet the kernel splits them before the capture, as on a wire.
ip -n "$BT_NS_A" link set bt-veth-a gso_max_segs 1 && ip -n "$BT_NS_B" link set bt-veth-b gso_max_segs 1 ||
  { echo "cannot turn segmentation offload off on the veth pair"; exit 1; }

# forget PID: a process that ended is no longer the teardown's to stop.
forget() {
  local keep=() p
  for p in "${BT_NS_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  BT_NS_PIDS=("${keep[@]}")
}

# start_bg NS LOG COMMAND...: a service for the whole run.
start_bg() {
  local ns="$1" log="$2"; shift 2
  (exec ip netns exec "$ns" "$@") >"$log" 2>&1 </dev/null &
  BT_NS_PIDS+=("$!")
  BT_LAST_PID=$!
}

# wait_port NS PROTO PORT: until something listens there (5 s at most).
wait_port() {
  local i flag=-ltn
  [ "$2" = udp ] && flag=-lun
  for i in $(seq 50); do
    ip netns exec "$1" ss "$flag" 2>/dev/null | grep -q ":$3 " && return 0
    sleep 0.1
  done
  return 1
}

# ---- the servers in B ---------------------------------------------------------
start_bg "$BT_NS_B" "$W/iperf-server.log" iperf3 -s
# Any name under bench.test has an address; a TXT record for variety.
start_bg "$BT_NS_B" "$W/dnsmasq.log" dnsmasq --keep-in-foreground --conf-file=/dev/null \
  --no-resolv --no-hosts --pid-file= --user=nobody --group=nogroup --log-facility=- \
  --address=/bench.test/192.0.2.77 --txt-record=info.bench.test,"a record of some length for the bench"
mkdir -p "$W/htdocs"
for size in 700 3000 12000 40000 150000 600000; do head -c "$size" /dev/urandom >"$W/htdocs/f$size"; done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$W/quic.key" \
  -out "$W/quic.crt" -days 2 -subj /CN=bench.test >/dev/null 2>&1 || { echo "cannot make the QUIC certificate"; exit 1; }
start_bg "$BT_NS_B" "$W/quic-server.log" gtlsserver -q -d "$W/htdocs" "$BT_ADDR_B" 4433 "$W/quic.key" "$W/quic.crt"
wait_port "$BT_NS_B" tcp 5201 && wait_port "$BT_NS_B" udp 53 && wait_port "$BT_NS_B" udp 4433 ||
  { echo "the servers did not start:"; tail -n 5 "$W"/*.log; exit 1; }

# ---- the obfuscation of each end ----------------------------------------------
# The keys that shape the wire, as the pair's files set them.
obf_keys() { grep -E '^(Jc|Jmin|Jmax|S[1-4]|H[1-4]|I[1-5]) *=' "$ROOT/dist/$1"; }
OBF_SERVER="$(obf_keys pair-server.conf)"
OBF_CLIENT="$(obf_keys pair-client.conf)"
[ -n "$OBF_SERVER" ] && [ -n "$OBF_CLIENT" ] || { echo "no obfuscation keys in dist/pair-*.conf"; exit 1; }

TUN_A=10.77.0.1; TUN_B=10.77.0.2
A="$W/a"; B="$W/b"

# Class c's lines must be ones this build knows, or every flow would fail.
if has_class c; then
  { read -r priv_a; read -r pub_a; } < <(bt_keypair)
  { read -r priv_b; read -r pub_b; } < <(bt_keypair)
  BT_OBFUSCATION="$OBF_CLIENT"$'\n'"$CLASS_C_EXTRA"
  bt_write_config "$W/c-client.conf" "$priv_a" 40000 "$TUN_A/24" "$pub_b" "" "$BT_ADDR_B:51820" "$TUN_B/32"
  BT_OBFUSCATION="$OBF_SERVER"$'\n'"$CLASS_C_EXTRA"
  bt_write_config "$W/c-server.conf" "$priv_b" 51820 "$TUN_B/24" "$pub_a" "" "" "$TUN_A/32"
  for f in "$W/c-client.conf" "$W/c-server.conf"; do
    "$build/brenskal-tunnel" check "$f" >"$W/c-check.out" 2>&1 ||
      { echo "this build does not take CLASS_C_EXTRA:"; cat "$W/c-check.out"; exit 1; }
  done
  rm -f "$W"/c-*.conf
fi

rnd() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }
name() { tr -dc a-z </dev/urandom | head -c "$(rnd 3 18)"; echo ".bench.test"; }
qtype() { local t=(A A A AAAA TXT); echo "${t[RANDOM % 5]}"; }

# inner_traffic: what one tunnel flow carries, in random order.
inner_traffic() {
  local acts=(ping tcp dns) i j t
  for ((i = 2; i > 0; i--)); do j=$((RANDOM % (i + 1))); t=${acts[i]}; acts[i]=${acts[j]}; acts[j]=$t; done
  for t in "${acts[@]}"; do
    case "$t" in
      ping) ip netns exec "$BT_NS_A" ping -n -q -c "$(rnd 2 $((FLOW_SECS * 5)))" -i 0.2 -W 1 "$TUN_B" >/dev/null 2>&1 ;;
      tcp)
        local dir=()
        [ $((RANDOM % 2)) = 0 ] && dir=(-R)
        timeout 20 ip netns exec "$BT_NS_A" iperf3 -c "$TUN_B" -n "$(rnd 16 800)K" "${dir[@]}" >/dev/null 2>&1 ;;
      dns)
        for ((j = $(rnd 1 4); j > 0; j--)); do
          ip netns exec "$BT_NS_A" dig +tries=1 +time=1 @"$TUN_B" "$(name)" "$(qtype)" >/dev/null 2>&1
        done ;;
    esac
  done
}

# tunnel_flow CLASS: one pair of instances, carrying inner_traffic.
tunnel_flow() {
  local cls="$1" priv_a pub_a priv_b pub_b psk extra=""
  [ "$cls" = c ] && extra=$'\n'"$CLASS_C_EXTRA"
  { read -r priv_a; read -r pub_a; } < <(bt_keypair)
  { read -r priv_b; read -r pub_b; } < <(bt_keypair)
  psk="$(bt_psk)"
  mkdir -p "$A" "$B"
  BT_OBFUSCATION=""; [ "$cls" = a ] || BT_OBFUSCATION="$OBF_CLIENT$extra"
  bt_write_config "$A/tunnel.conf" "$priv_a" "$(rnd 33000 60999)" "$TUN_A/24" "$pub_b" "$psk" \
    "$BT_ADDR_B:51820" "$TUN_B/32"
  BT_OBFUSCATION=""; [ "$cls" = a ] || BT_OBFUSCATION="$OBF_SERVER$extra"
  bt_write_config "$B/tunnel.conf" "$priv_b" 51820 "$TUN_B/24" "$pub_a" "$psk" "" "$TUN_A/32"
  bt_instance_start "$BT_NS_B" "$B" "$build/brenskal-tunnel" "$B/tunnel.conf"; local pid_b=$BT_LAST_PID
  bt_instance_start "$BT_NS_A" "$A" "$build/brenskal-tunnel" "$A/tunnel.conf"; local pid_a=$BT_LAST_PID
  local ok=0
  if bt_instance_wait_running "$B" "$pid_b" 15 && bt_instance_wait_running "$A" "$pid_a" 15 &&
     bt_ping_until "$BT_NS_A" "$TUN_B" 15; then
    inner_traffic
    ok=1
  fi
  bt_netns_stop_instance "$pid_a"; forget "$pid_a"
  bt_netns_stop_instance "$pid_b"; forget "$pid_b"
  [ "$ok" = 1 ] || { echo "class $cls: the tunnel did not come up:"; bt_instance_log "$A" | tail -n 5
                     bt_instance_log "$B" | tail -n 5; cat "$A/out.log" "$B/out.log" | tail -n 5; return 1; }
}

# other_flow N: one flow of other UDP traffic, the kind chosen by N.
OTHER_KINDS=(dns iperf quic)
other_flow() {
  local kind="${OTHER_KINDS[$1 % 3]}" args i
  case "$kind" in
    dns)
      # A stub resolver's socket: one to five queries from one port.
      args=(-b "$BT_ADDR_A#$(rnd 33000 60999)")
      for ((i = $(rnd 1 5); i > 0; i--)); do args+=("$(name)" "$(qtype)"); done
      ip netns exec "$BT_NS_A" dig +tries=1 +time=1 @"$BT_ADDR_B" "${args[@]}" >/dev/null 2>&1 ;;
    iperf)
      timeout $((FLOW_SECS + 15)) ip netns exec "$BT_NS_A" iperf3 -c "$BT_ADDR_B" -u \
        -b "$(rnd 1 80)00K" -l "$(rnd 64 1400)" -t "$FLOW_SECS" >/dev/null 2>&1 ;;
    quic)
      local files=(f700 f3000 f12000 f40000 f150000 f600000) uris=()
      for ((i = $(rnd 1 3); i > 0; i--)); do uris+=("https://$BT_ADDR_B:4433/${files[RANDOM % 6]}"); done
      timeout 20 ip netns exec "$BT_NS_A" gtlsclient -q --exit-on-all-streams-close \
        --download="$W/dl" "$BT_ADDR_B" 4433 "${uris[@]}" >/dev/null 2>&1 ;;
  esac
  KIND="$kind"
}

now() { date +%s.%N; }

# run_flow SET N CLASS: one flow inside a window of the manifest.
run_flow() {
  local set="$1" n="$2" cls="$3" t0 t1 rc=0
  t0="$(now)"
  KIND=tunnel
  if [ "$cls" = d ]; then other_flow "$n"; else tunnel_flow "$cls" || rc=1; fi
  t1="$(now)"
  echo "$t0 $t1 $cls $KIND" >>"$W/set$set.manifest"
  sleep 0.3 # a gap between windows, for stragglers
  return "$rc"
}

# capture SET: every flow of one capture, the classes interleaved.
capture() {
  local set="$1" n cls failed=0
  : >"$W/set$set.manifest"
  mkdir -p "$W/dl"
  start_bg "$BT_NS_A" "$W/tcpdump$set.log" tcpdump -i bt-veth-a -n -U --immediate-mode -Z root -s 128 -w "$W/set$set.pcap" udp
  local tpid=$BT_LAST_PID
  bt_wait_for_line "$W/tcpdump$set.log" "listening on" 10 || { echo "tcpdump did not start:"; cat "$W/tcpdump$set.log"; return 1; }
  for ((n = 0; n < FLOWS; n++)); do
    for cls in "${CLASSES[@]}"; do
      run_flow "$set" "$n" "$cls" || failed=$((failed + 1))
      [ "$failed" -le 2 ] || { echo "too many flows failed"; return 1; }
    done
    [ $(((n + 1) % 5)) = 0 ] && echo "   $((n + 1)) of $FLOWS flows per class (${SECONDS}s)"
  done
  # The capture hands each packet over at once (immediate mode: otherwise the
  # last block of packets is lost on the stop); the pause lets the last
  # flow's stragglers arrive.
  sleep 1
  kill -INT "$tpid"; bt_netns_wait_instance "$tpid" 10; forget "$tpid"
  grep -E "captured|received by filter|dropped by kernel" "$W/tcpdump$set.log" | sed 's/^/   tcpdump: /'
}

echo "== classes ${CLASSES[*]}, $FLOWS flows per class per capture, about $FLOW_SECS s of traffic per flow"
[ -n "$CLASS_C_EXTRA" ] && has_class c && echo "   class c adds: $(printf '%s' "$CLASS_C_EXTRA" | tr '\n' ';')"
for set in 1 2; do
  echo "== capture $set ($( [ "$set" = 1 ] && echo training || echo test))"
  capture "$set" || exit 1
done
echo "== classifier (random forest, trained on capture 1, tested on capture 2)"
"$PY" "$CLASSIFIER" "$W/set1.pcap" "$W/set1.manifest" "$W/set2.pcap" "$W/set2.manifest" "$W/flows.tsv" ||
  { echo "the classifier failed"; exit 1; }
exit 0
