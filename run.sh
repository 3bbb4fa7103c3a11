#!/usr/bin/env bash
# Runs the tunnel (as root, on Debian 12; installs what is missing for the
# Linux program first with `scripts/setup.sh --linux-only` and builds the
# program in build/linux when needed, showing the build's progress):
#
#   ./run.sh               a demo: two tunnel instances with fresh keys and
#                          obfuscation on, in two network namespaces joined by
#                          a veth pair; a ping and a short TCP transfer
#                          through the tunnel, the `get` output of both sides
#                          (keys hidden); everything is removed afterwards
#   ./run.sh CONFIG        runs the tunnel with that configuration file on
#                          this host, in the foreground (Ctrl-C stops it);
#                          the log is build/linux/debug.log, and its lines
#                          show on the terminal as well
#
# Developer aids: BT_SKIP_SETUP=1 skips scripts/setup.sh; BT_LINUX_BUILD
# names another build folder (nothing is built when it is given).
set -uo pipefail

cd "$(dirname "$(readlink -f "$0")")" || exit 1
ROOT="$PWD"

# The usage text is the comment block at the top of this file.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
if [ $# -gt 1 ]; then usage >&2; exit 2; fi
CONFIG="${1:-}"
if [ -n "$CONFIG" ]; then
  [ -f "$CONFIG" ] || { echo "run.sh: no such configuration file: $CONFIG" >&2; exit 2; }
  CONFIG="$(readlink -f "$CONFIG")"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: must run as root (the tunnel creates a network interface and routes)" >&2
  exit 1
fi

# --- set-up and build ---------------------------------------------------------
if [ "${BT_SKIP_SETUP:-0}" != "1" ]; then
  echo "== set-up (scripts/setup.sh --linux-only)"
  bash scripts/setup.sh --linux-only 2>&1 | sed 's/^/   /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "run.sh: scripts/setup.sh failed" >&2; exit 1; }
fi

if [ -n "${BT_LINUX_BUILD:-}" ]; then
  BUILD="$BT_LINUX_BUILD"
else
  BUILD="$ROOT/build/linux"
  echo "== build ($BUILD)"
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    # test.sh's configuration without the tests and benchmarks, whose
    # libraries a first run does not install; test.sh turns them on in the
    # same folder.
    out="$(cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBT_MODULES= -DBT_TEST_REGEX= -DBT_BUILD_TESTS=OFF -DBT_BUILD_BENCH=OFF 2>&1)" ||
      { echo "$out"; echo "run.sh: cmake failed" >&2; exit 1; }
  fi
  # Ninja's progress ([done/total] and the file) shows while it builds.
  cmake --build "$BUILD" --target brenskal-tunnel || { echo "run.sh: build failed" >&2; exit 1; }
fi
BIN="$BUILD/brenskal-tunnel"
[ -x "$BIN" ] || { echo "run.sh: no binary at $BIN" >&2; exit 1; }

# --- a configuration of the user's: the service in the foreground --------------
if [ -n "$CONFIG" ]; then
  # On a terminal the service writes its log lines there too; otherwise
  # (output to a pipe or a file) they are in the log alone.
  if [ -t 2 ]; then
    echo "== brenskal-tunnel service $CONFIG (log lines below and in $BUILD/debug.log; Ctrl-C stops)"
  else
    echo "== brenskal-tunnel service $CONFIG (log: $BUILD/debug.log; Ctrl-C stops)"
  fi
  exec "$BIN" service "$CONFIG"
fi

# --- the demo ----------------------------------------------------------------------
. "$ROOT/tests/e2e/lib_netns.sh"
BT_NS_PREFIX="bt-demo-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"

bt_netns_require || { echo "run.sh: the demo needs network namespaces" >&2; exit 1; }
[ -c /dev/net/tun ] || { echo "run.sh: the demo needs /dev/net/tun" >&2; exit 1; }
for tool in openssl perl ping iperf3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# Keys and configurations live in a private folder that goes with the demo.
W="$(mktemp -d /tmp/bt-demo.XXXXXX)"
chmod 0700 "$W"
demo_end() {
  bt_netns_teardown
  rm -rf "$W"
}
bt_on_exit demo_end

fail=0
note() { echo "run.sh: $*" >&2; fail=1; }

echo "== two namespaces ($BT_NS_A, $BT_NS_B) joined by a veth pair ($BT_ADDR_A - $BT_ADDR_B)"
bt_netns_setup || { echo "run.sh: cannot create the namespaces" >&2; exit 1; }

{ read -r PRIV_A; read -r PUB_A; } < <(bt_keypair)
{ read -r PRIV_B; read -r PUB_B; } < <(bt_keypair)
PSK="$(bt_psk)"
if [ -z "$PRIV_A" ] || [ -z "$PUB_B" ] || [ -z "$PSK" ]; then
  echo "run.sh: key generation failed (openssl genpkey -algorithm X25519)" >&2; exit 1
fi
TUN_A=10.77.0.1; TUN_B=10.77.0.2
A="$W/a"; B="$W/b"
mkdir -p "$A" "$B"
bt_write_config "$A/tunnel.conf" "$PRIV_A" 51820 "$TUN_A/24" "$PUB_B" "$PSK" "$BT_ADDR_B:51821" "$TUN_B/32"
bt_write_config "$B/tunnel.conf" "$PRIV_B" 51821 "$TUN_B/24" "$PUB_A" "$PSK" "$BT_ADDR_A:51820" "$TUN_A/32"
unset PRIV_A PRIV_B PSK

echo "== obfuscation on both ends"
echo "$BT_OBFUSCATION" | sed 's/^/   /'

echo "== starting the tunnel instances (each with a private /var/run/wireguard)"
bt_instance_start "$BT_NS_A" "$A" "$BIN" "$A/tunnel.conf"; PID_A=$BT_LAST_PID
bt_instance_start "$BT_NS_B" "$B" "$BIN" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
for side in A B; do
  dir="$W/${side,,}"; pid="PID_$side"
  if ! bt_instance_wait_running "$dir" "${!pid}" 15; then
    echo "run.sh: instance $side did not start; its log:" >&2
    tail -n 30 "$dir/debug.log" "$dir/out.log" 2>/dev/null | bt_hide_keys >&2
    exit 1
  fi
  echo "   $side: pid ${!pid}, tunnel address $([ "$side" = A ] && echo "$TUN_A" || echo "$TUN_B")"
done

echo "== ping $TUN_B from A through the tunnel"
bt_ping_until "$BT_NS_A" "$TUN_B" 15 || note "no answer through the tunnel"
ip netns exec "$BT_NS_A" ping -n -c 4 -i 0.2 -W 2 "$TUN_B" || note "ping through the tunnel failed"

echo "== TCP transfer through the tunnel (iperf3, 2 s)"
timeout 30 ip netns exec "$BT_NS_B" iperf3 -s -1 -B "$TUN_B" >"$W/iperf3-server.log" 2>&1 &
srv=$!
ok=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  sleep 0.3
  if timeout 20 ip netns exec "$BT_NS_A" iperf3 -c "$TUN_B" -t 2 -f m >"$W/iperf3.log" 2>&1; then
    ok=1; break
  fi
  grep -q "unable to connect" "$W/iperf3.log" || break
done
if [ "$ok" -eq 1 ]; then
  grep -E "sender|receiver" "$W/iperf3.log"
else
  cat "$W/iperf3.log"; note "TCP transfer failed"
fi
wait "$srv" 2>/dev/null

for side in A B; do
  echo "== get on $side (keys hidden)"
  bt_get "$W/${side,,}" | bt_hide_keys | sed -e '/^$/d' -e 's/^/   /'
done

echo "== stopping (SIGTERM) and removing the namespaces"
for side in A B; do
  pid="PID_$side"
  bt_netns_stop_instance "${!pid}" 15 || note "instance $side did not stop in time"
  [ "$BT_STOP_STATUS" = 0 ] || note "instance $side ended with status $BT_STOP_STATUS"
done
if [ "$fail" -ne 0 ]; then
  echo "== demo FAILED; last log lines:"
  for side in a b; do tail -n 20 "$W/$side/debug.log" | bt_hide_keys; done
  exit 1
fi
echo "== demo done"
exit 0
