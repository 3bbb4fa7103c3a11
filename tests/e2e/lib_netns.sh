# Two network namespaces joined by a veth pair, for end-to-end tunnel tests,
# and instances of the program run inside them. Source this file (bash):
#
#   . tests/e2e/lib_netns.sh
#   bt_netns_require || exit 77          # not root, or no namespaces: skip
#   trap bt_netns_teardown EXIT
#   bt_netns_setup                        # BT_NS_A, BT_NS_B, BT_ADDR_A, BT_ADDR_B
#   bt_netns_exec "$BT_NS_A" ping -c1 "$BT_ADDR_B"
#   bt_netns_start_instance "$BT_NS_A" "$dir/a.out" "$bin" service "$dir/a.conf"
#   pid=$BT_LAST_PID
#   ...
#   bt_netns_stop_instance "$pid"; echo "$BT_STOP_STATUS"   # SIGTERM, wait
#
# Call the instance functions directly, not in $(...): a subshell can
# neither keep track of the instance nor wait for it.
#
# Every instance gets a mount namespace of its own with a private, empty
# /var/run/wireguard (tmpfs, mode 0700), so two instances do not see each
# other's control socket and nothing is left on the host. Traffic stays
# inside the two namespaces; the host's own network is not touched.

BT_NS_PREFIX="bt-test-$$"
BT_NS_A="$BT_NS_PREFIX-a"
BT_NS_B="$BT_NS_PREFIX-b"
# The link between the two namespaces (a documentation-only range).
BT_ADDR_A="192.0.2.1"
BT_ADDR_B="192.0.2.2"
BT_LINK_PREFIX=24
BT_NS_PIDS=()
BT_NS_CREATED=()
BT_LAST_PID=
BT_STOP_STATUS=

# Succeeds when namespaces can be made here (root, iproute2, unshare).
bt_netns_require() {
  [ "$(id -u)" -eq 0 ] || { echo "skip: needs root for network namespaces"; return 1; }
  command -v ip >/dev/null && command -v unshare >/dev/null ||
    { echo "skip: needs ip (iproute2) and unshare"; return 1; }
  local probe="$BT_NS_PREFIX-probe"
  ip netns add "$probe" 2>/dev/null || { echo "skip: cannot create a network namespace"; return 1; }
  ip netns del "$probe"
}

# Creates both namespaces, the veth pair between them and their addresses;
# loopback is up in both. Fails (and tears down what it made) on any error.
bt_netns_setup() {
  local ns
  for ns in "$BT_NS_A" "$BT_NS_B"; do
    ip netns add "$ns" || { bt_netns_teardown; return 1; }
    BT_NS_CREATED+=("$ns")
    ip -n "$ns" link set lo up || { bt_netns_teardown; return 1; }
  done
  ip -n "$BT_NS_A" link add bt-veth-a type veth peer name bt-veth-b netns "$BT_NS_B" &&
    ip -n "$BT_NS_A" address add "$BT_ADDR_A/$BT_LINK_PREFIX" dev bt-veth-a &&
    ip -n "$BT_NS_B" address add "$BT_ADDR_B/$BT_LINK_PREFIX" dev bt-veth-b &&
    ip -n "$BT_NS_A" link set bt-veth-a up &&
    ip -n "$BT_NS_B" link set bt-veth-b up || { bt_netns_teardown; return 1; }
}

# Runs a command in a namespace, in the foreground.
bt_netns_exec() {
  local ns="$1"; shift
  ip netns exec "$ns" "$@"
}

# The inner script of an instance: a private, empty /var/run/wireguard in
# the instance's own mount namespace, then the command itself (exec, so it
# keeps the process id and receives the signals). The mount point is made
# on the host's file system if missing, as the program would make it.
BT_PRIVATE_RUN_SCRIPT='mkdir -p /var/run/wireguard &&
  mount -t tmpfs -o mode=0700,size=1m bt-wireguard /var/run/wireguard &&
  exec "$@"'

# Runs a command in a namespace with a private /var/run/wireguard, in the
# foreground (one-shot commands of the program).
bt_netns_exec_private() {
  local ns="$1"; shift
  ip netns exec "$ns" unshare --mount --propagation private \
    sh -c "$BT_PRIVATE_RUN_SCRIPT" bt-instance "$@"
}

# Starts a command (usually: the binary, "service", a config path) in a
# namespace in the background, its output in OUTFILE; its process id is left
# in BT_LAST_PID. `ip netns exec`, `unshare` and the inner shell each exec
# the next, and so does the subshell, so $! is the command's own process id.
bt_netns_start_instance() {
  local ns="$1" out="$2"; shift 2
  (
    exec ip netns exec "$ns" unshare --mount --propagation private \
      sh -c "$BT_PRIVATE_RUN_SCRIPT" bt-instance "$@"
  ) >"$out" 2>&1 </dev/null &
  BT_LAST_PID=$!
  BT_NS_PIDS+=("$BT_LAST_PID")
}

# Sends SIGTERM (the stop request) to an instance and waits up to TIMEOUT
# seconds (default 15) for it to end. Its exit status is left in
# BT_STOP_STATUS; on timeout the instance is killed, BT_STOP_STATUS is
# "timeout" and the function fails.
bt_netns_stop_instance() {
  local pid="$1" timeout="${2:-15}" i
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < timeout * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      BT_STOP_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  BT_STOP_STATUS=timeout
  return 1
}

# Waits up to TIMEOUT seconds for an instance to end by itself; its exit
# status is left in BT_STOP_STATUS ("timeout" when it is still running).
bt_netns_wait_instance() {
  local pid="$1" timeout="${2:-15}" i
  for ((i = 0; i < timeout * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      BT_STOP_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  BT_STOP_STATUS=timeout
  return 1
}

# Waits up to TIMEOUT seconds for PATTERN (grep -E) to show up in FILE.
bt_wait_for_line() {
  local file="$1" pattern="$2" timeout="${3:-10}" i
  for ((i = 0; i < timeout * 10; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Ends the instances still running and deletes the namespaces (the veth pair
# and any TUN interface in them go with them). Safe to call more than once.
bt_netns_teardown() {
  local pid ns
  for pid in "${BT_NS_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${BT_NS_PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  BT_NS_PIDS=()
  for ns in "${BT_NS_CREATED[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  BT_NS_CREATED=()
}
