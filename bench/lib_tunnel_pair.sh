# shellcheck shell=bash
# The start-up shared by the benchmarks that measure this tunnel beside the
# bare veth pair and OpenVPN, in two namespaces of their own. Source it (it
# brings tests/e2e/lib_netns.sh and lib_openvpn.sh with it), then:
#
#   bt_bench_begin NAME "${1:-}"  # build, namespaces bt-NAME-PID-a and -b
#   ...the script's own settings and checks...
#   bt_bench_require TOOL...      # and openvpn unless BENCH_SKIP_OPENVPN=1
#   bt_bench_pair_up || exit 1
#   bt_bench_iperf_server         # when it runs iperf3
#
# bt_bench_begin sets build (the folder given, else BT_LINUX_BUILD, else
# build/linux) and WITH_OVPN (0 with BENCH_SKIP_OPENVPN=1), and exits with
# 77 when build has no brenskal-tunnel binary.
#
# bt_bench_pair_up makes the work folder W (/tmp/bt-NAME.XXXXXX), sets the
# traps that tear everything down when the script ends (INT and TERM end it
# with 130 and 143; BENCH_KEEP=1 keeps W and says where it is), makes the
# namespaces, starts the tunnel pair (10.77.0.1 in A, 10.77.0.2 in B: TUN_A,
# TUN_B; folders A and B, services PID_A and PID_B) and, with WITH_OVPN=1,
# OpenVPN (10.78.0.1, 10.78.0.2: OVPN_A, OVPN_B; OPID_A, OPID_B), and lists
# the paths it made in paths (veth, tunnel, then openvpn), in the order the
# rounds take them. It fails with a line saying what did not come up. The traps are the script's: call
# it from the script itself, not in $(...).

# The checkout, spelled as the scripts spell their own ROOT (it is in the
# messages).
BT_BENCH_ROOT="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)"
. "$BT_BENCH_ROOT/tests/e2e/lib_netns.sh"
. "$BT_BENCH_ROOT/bench/lib_openvpn.sh"

# Clock ticks a second, the unit of bt_cputicks.
# shellcheck disable=SC2034 # for the caller
BT_HZ="$(getconf CLK_TCK)"

# shellcheck disable=SC2034 # for lib_netns.sh and the caller
bt_bench_begin() {
  BT_BENCH_NAME="$1"
  BT_NS_PREFIX="bt-$1-$$"
  BT_NS_A="$BT_NS_PREFIX-a"
  BT_NS_B="$BT_NS_PREFIX-b"
  build="${2:-${BT_LINUX_BUILD:-$BT_BENCH_ROOT/build/linux}}"
  WITH_OVPN=1
  [ "${BENCH_SKIP_OPENVPN:-0}" = 1 ] && WITH_OVPN=0
  [ -x "$build/brenskal-tunnel" ] || { echo "skip: no brenskal-tunnel binary in $build"; exit 77; }
}

# bt_bench_require TOOL...: bt_tunnel_require with openvpn added when it runs.
bt_bench_require() {
  [ "$WITH_OVPN" = 1 ] && set -- "$@" openvpn
  bt_tunnel_require "$@"
}

# shellcheck disable=SC2034 # for the caller
bt_bench_pair_up() {
  W="$(mktemp -d "/tmp/bt-$BT_BENCH_NAME.XXXXXX")"
  trap 'bt_netns_teardown; [ -n "${BENCH_KEEP:-}" ] && echo "kept $W" || rm -rf "$W"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  bt_netns_setup || { echo "cannot set the namespaces up"; return 1; }

  TUN_A=10.77.0.1; TUN_B=10.77.0.2
  bt_tunnel_pair_up "$W" "$build/brenskal-tunnel" "$TUN_A" "$TUN_B" || return 1

  paths=(veth tunnel)

  OVPN_A=10.78.0.1; OVPN_B=10.78.0.2
  [ "$WITH_OVPN" = 1 ] || return 0
  bt_openvpn_pair_up "$W/ovpn" "$OVPN_A" "$OVPN_B" || return 1
  paths+=(openvpn)
}

# One iperf3 server in B serves every path. It listens on TCP 5201 alone
# until a test begins (a UDP test too starts there); a server that does not
# come up shows as failed runs.
bt_bench_iperf_server() {
  (exec ip netns exec "$BT_NS_B" iperf3 -s >"$W/iperf-server.log" 2>&1 </dev/null) &
  BT_NS_PIDS+=("$!")
  for _ in $(seq 50); do
    ip netns exec "$BT_NS_B" ss -ltn 2>/dev/null | grep -q ':5201 ' && return 0
    sleep 0.1
  done
  return 0
}

# bt_bench_iperf SECONDS JSONFILE ARGS...: one iperf3 client run of SECONDS
# from A, its JSON in JSONFILE, retried while the server is still busy with
# the previous run.
bt_bench_iperf() {
  local secs="$1" out="$2" i
  shift 2
  for i in $(seq 20); do
    timeout $((secs + 30)) ip netns exec "$BT_NS_A" iperf3 -J "$@" -t "$secs" >"$out" 2>"$out.err" && return 0
    grep -q "busy\|unable to connect" "$out" "$out.err" || return 1
    sleep 0.3
  done
  return 1
}

# bt_cputicks PID...: user plus system clock ticks of the processes so far.
bt_cputicks() {
  local p t=0 v
  for p in "$@"; do
    v="$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null)"
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
