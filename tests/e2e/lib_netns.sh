# Two network namespaces joined by a veth pair, for end-to-end tunnel tests,
# and instances of the program run inside them. Source this file (bash):
#
#   . tests/e2e/lib_netns.sh
#   bt_netns_require || exit 77          # not root, or no namespaces: skip
#   bt_on_exit bt_netns_teardown          # lib_check.sh, sourced here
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

# Run as a script (test.sh runs every tests/e2e/*.sh as a stage), it has
# nothing to test of its own.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "skip: a library for the other end-to-end scripts"
  exit 77
fi

. "$(dirname "${BASH_SOURCE[0]}")/lib_check.sh"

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

# bt_tunnel_require TOOL...: exits 77 (skip) unless namespaces and TUN
# devices can be made here, and 1 when a TOOL is missing.
bt_tunnel_require() {
  local tool
  bt_netns_require || exit 77
  [ -c /dev/net/tun ] || { echo "skip: no /dev/net/tun"; exit 77; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
  done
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

# The inner script of an instance: a private, empty /var/run/wireguard and
# /run/brenskal-tunnel (the service's state and host journal) in the
# instance's own mount namespace, then the command itself (exec, so it
# keeps the process id and receives the signals). The mount points are made
# on the host's file system if missing, as the program would make them.
BT_PRIVATE_STATE='mkdir -p /run/brenskal-tunnel &&
  mount -t tmpfs -o mode=0755,size=1m bt-state /run/brenskal-tunnel'
BT_PRIVATE_RUN_SCRIPT="$BT_PRIVATE_STATE"' &&
  mkdir -p /var/run/wireguard &&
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
  local pid="$1" timeout="${2:-15}"
  kill -TERM "$pid" 2>/dev/null
  bt_netns_wait_instance "$pid" "$timeout" && return 0
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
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

# ---------------------------------------------------------------------------
# Tunnel instances with their own folders. Each instance gets a folder with a
# copy of the binary (so its "debug.log" is its own), its configuration, its
# output and its run folder, which is bind-mounted on /var/run/wireguard in
# the instance's mount namespace: the control socket is then reachable from
# here as DIR/run/BrenSkalVPN.sock, and whether it is gone after a stop can
# be checked.

BT_E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BT_TOOL="$BT_E2E_DIR/e2e_tool.pl"
BT_ADAPTER="BrenSkalVPN"

# The inner script with a run folder of the caller's (first argument) in
# place of the tmpfs.
BT_BOUND_RUN_SCRIPT="$BT_PRIVATE_STATE"' &&
  mkdir -p /var/run/wireguard &&
  mount --bind "$0" /var/run/wireguard &&
  exec "$@"'

# bt_netns_start_instance_rundir NS OUTFILE RUNDIR COMMAND...: as
# bt_netns_start_instance, with RUNDIR as the instance's /var/run/wireguard.
bt_netns_start_instance_rundir() {
  local ns="$1" out="$2" rundir="$3"; shift 3
  mkdir -p "$rundir" && chmod 0700 "$rundir"
  (
    exec ip netns exec "$ns" unshare --mount --propagation private \
      sh -c "$BT_BOUND_RUN_SCRIPT" "$rundir" "$@"
  ) >"$out" 2>&1 </dev/null &
  BT_LAST_PID=$!
  BT_NS_PIDS+=("$BT_LAST_PID")
}

# bt_keypair: prints a fresh private key and its public key (standard Base64
# of the raw 32 bytes), one per line. Nothing touches the disk.
bt_keypair() {
  local der
  der="$(openssl genpkey -algorithm X25519 -outform DER 2>/dev/null | base64 -w0)" || return 1
  [ -n "$der" ] || return 1
  printf '%s' "$der" | base64 -d | tail -c 32 | base64 -w0; echo
  printf '%s' "$der" | base64 -d | openssl pkey -inform DER -pubout -outform DER 2>/dev/null |
    tail -c 32 | base64 -w0; echo
}

# bt_psk: prints a fresh pre-shared key in Base64.
bt_psk() { head -c 32 /dev/urandom | base64 -w0; echo; }

# bt_b64_hex B64: the lower-case hexadecimal form of a Base64 key.
bt_b64_hex() { printf '%s' "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; echo; }

# The obfuscation settings both ends share: junk before each initiation,
# padding for every message kind, message-type ranges instead of 1-4 and one
# decoy datagram ahead of each initiation.
BT_OBFUSCATION='Jc = 4
Jmin = 40
Jmax = 90
S1 = 21
S2 = 37
S3 = 11
S4 = 16
H1 = 1020304-1020999
H2 = 2030405-2030999
H3 = 3040506-3040999
H4 = 4050607-4059999
I1 = <b 0xc0ffee00><r 24><t><rc 8>'

# bt_expect_show FILE ADAPTER PUBLIC PORT PEER_PUBLIC PEER_ENDPOINT PEER_ALLOWED:
# FILE, the `show` output of an instance with BT_OBFUSCATION and one peer
# with a preshared key, has every fixed line, a handshake and a transfer
# whose sent count is in MiB or more (the caller's side sent the bulk).
bt_expect_show() {
  local out="$1" line want
  local obf="jc=4 jmin=40 jmax=90 s1=21 s2=37 s3=11 s4=16 h1=1020304-1020999 h2=2030405-2030999"
  obf+=" h3=3040506-3040999 h4=4050607-4059999 i1=set"
  # Keys hold "+" and "/": the fixed lines are compared as they are.
  for line in "interface: $2" "  public key: $3" "  listening port: $4" "  obfuscation: $obf" \
              "peer: $5" "  preshared key: (hidden)" "  endpoint: $6" "  allowed ips: $7"; do
    grep -qxF -- "$line" "$out" || fail "show has no line '$line':"$'\n'"$(cat "$out")"
  done
  for want in "^  latest handshake: (Now|([0-9]+ (minute|second)s?(, )?)+ ago)\$" \
              "^  transfer: [0-9]+(\.[0-9]{2} [KMG]iB| B) received, [0-9]+\.[0-9]{2} (MiB|GiB) sent\$"; do
    grep -qE -- "$want" "$out" || fail "show has no line like '$want':"$'\n'"$(cat "$out")"
  done
}

# bt_write_config FILE PRIVATE LISTEN_PORT ADDRESS PEER_PUBLIC PSK ENDPOINT ALLOWED
# writes a configuration file (mode 0600) with the shared obfuscation.
bt_write_config() {
  local file="$1" priv="$2" port="$3" addr="$4" peer="$5" psk="$6" ep="$7" allowed="$8"
  (
    umask 077
    {
      echo "[Interface]"
      echo "PrivateKey = $priv"
      echo "ListenPort = $port"
      echo "Address = $addr"
      echo "$BT_OBFUSCATION"
      echo
      echo "[Peer]"
      echo "PublicKey = $peer"
      [ -n "$psk" ] && echo "PresharedKey = $psk"
      [ -n "$ep" ] && echo "Endpoint = $ep"
      echo "AllowedIPs = $allowed"
    } >"$file"
  )
}

# bt_instance_start NS DIR BINARY CONF: starts `service CONF` from a copy of
# BINARY in DIR (kept when present) with DIR/run as its run folder, output in
# DIR/out.log; BT_LAST_PID is the instance. Use bt_instance_wait_running
# afterwards.
bt_instance_start() {
  local ns="$1" dir="$2" bin="$3" conf="$4"
  mkdir -p "$dir"
  [ -x "$dir/brenskal-tunnel" ] || cp "$bin" "$dir/brenskal-tunnel" || return 1
  # Where this run's lines begin in the log, which earlier runs share.
  cat "$dir/debug.log" 2>/dev/null | wc -l >"$dir/log.mark"
  bt_netns_start_instance_rundir "$ns" "$dir/out.log" "$dir/run" "$dir/brenskal-tunnel" service "$conf"
}

# bt_instance_log DIR: the log lines of the latest run started in DIR.
bt_instance_log() { tail -n +"$(($(cat "$1/log.mark" 2>/dev/null || echo 0) + 1))" "$1/debug.log" 2>/dev/null; }

# bt_instance_wait_running DIR PID [TIMEOUT]: waits for the latest run's
# "RUNNING" line and its control socket; fails when the instance ended.
bt_instance_wait_running() {
  local dir="$1" pid="$2" timeout="${3:-15}" i
  for ((i = 0; i < timeout * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [ -S "$dir/run/$BT_ADAPTER.sock" ] && bt_instance_log "$dir" | grep -q "vpnService: RUNNING"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# bt_uapi DIR REQUEST: one exchange on DIR's control socket.
bt_uapi() { printf '%s' "$2" | perl "$BT_TOOL" uapi "$1/run/$BT_ADAPTER.sock" 10; }

# bt_show NS DIR [PREFIX...]: `show` of DIR's instance, run from DIR's copy
# of the binary in NS with DIR/run as /var/run/wireguard; PREFIX (say,
# setpriv and its arguments) runs the binary, and may name another copy of
# it as its last word.
bt_show() {
  local ns="$1" dir="$2"; shift 2
  [ $# -gt 0 ] || set -- "$dir/brenskal-tunnel"
  ip netns exec "$ns" unshare --mount --propagation private \
    sh -c "$BT_BOUND_RUN_SCRIPT" "$dir/run" "$@" show
}

# bt_ctl ARGS...: one controller run of $BIN in namespace A, in a mount
# namespace of its own where /run/brenskal-tunnel is $SUP and
# /var/run/wireguard is $A/run, with systemd's run-time folder hidden so
# that the supervisor serves the tunnel; standard input is passed on. Output
# in $W/out and $W/err, status in $rc. The caller sets W, A, SUP and BIN.
BT_CTL_SCRIPT='mkdir -p /run/brenskal-tunnel /var/run/wireguard &&
  mount --bind "$0" /run/brenskal-tunnel &&
  mount --bind "$1" /var/run/wireguard &&
  { [ ! -d /run/systemd ] || mount -t tmpfs -o size=1m bt-hide /run/systemd; } &&
  shift && exec "$@"'
bt_ctl() {
  ip netns exec "$BT_NS_A" unshare --mount --propagation private \
    env TMPDIR="$W/tmp" sh -c "$BT_CTL_SCRIPT" "$SUP" "$A/run" "$BIN" "$@" >"$W/out" 2>"$W/err"
  rc=$?
}

# bt_expect_out WHAT STATUS STDOUT: the last bt_ctl ended with STATUS and
# printed STDOUT; otherwise a failed check naming WHAT.
bt_expect_out() {
  [ "$rc" -eq "$2" ] && [ "$(cat "$W/out")" = "$3" ] ||
    fail "$1: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")' (want $2, '$3')"
}

# bt_get DIR: the `get` reply of DIR's instance.
bt_get() { bt_uapi "$1" $'get=1\n\n'; }

# bt_get_field FIELD: the first value of FIELD in `get` output on stdin.
bt_get_field() { sed -n "s/^$1=//p" | head -n1; }

# bt_ping_until NS ADDR TIMEOUT: single pings until one is answered.
bt_ping_until() {
  local ns="$1" addr="$2" end=$((SECONDS + ${3:-10}))
  while [ "$SECONDS" -lt "$end" ]; do
    ip netns exec "$ns" ping -n -q -c1 -W1 "$addr" >/dev/null 2>&1 && return 0
  done
  return 1
}

# bt_tunnel_pair_up DIR BINARY TUN_A TUN_B: fresh keys and configurations
# (A listens on 51820, B on 51821, each the other's peer over the veth pair),
# an instance of BINARY in each namespace, running and passing a ping. Sets A
# and B (their folders under DIR) and PID_A and PID_B; fails with a line
# saying what did not work.
bt_tunnel_pair_up() {
  local dir="$1" bin="$2" tun_a="$3" tun_b="$4" priv_a pub_a priv_b pub_b psk
  { read -r priv_a; read -r pub_a; } < <(bt_keypair)
  { read -r priv_b; read -r pub_b; } < <(bt_keypair)
  psk="$(bt_psk)"
  A="$dir/a"; B="$dir/b"
  mkdir -p "$A" "$B"
  bt_write_config "$A/tunnel.conf" "$priv_a" 51820 "$tun_a/24" "$pub_b" "$psk" "$BT_ADDR_B:51821" "$tun_b/32"
  bt_write_config "$B/tunnel.conf" "$priv_b" 51821 "$tun_b/24" "$pub_a" "$psk" "$BT_ADDR_A:51820" "$tun_a/32"
  bt_instance_start "$BT_NS_A" "$A" "$bin" "$A/tunnel.conf"; PID_A=$BT_LAST_PID
  bt_instance_start "$BT_NS_B" "$B" "$bin" "$B/tunnel.conf"; PID_B=$BT_LAST_PID
  bt_instance_wait_running "$A" "$PID_A" 15 && bt_instance_wait_running "$B" "$PID_B" 15 ||
    { echo "the tunnel did not start"; return 1; }
  bt_ping_until "$BT_NS_A" "$tun_b" 15 || { echo "no traffic through the tunnel"; return 1; }
}

# bt_tcp_transfer FROM_NS TO_NS TO_ADDR MEGABYTES DIR: that many random
# megabytes over TCP from FROM_NS to TO_ADDR port 5201 in TO_NS, with files
# in DIR; a failed check (fail) when either end fails or what arrives is not
# what was sent (SHA-256). Each end gives up after 90 s.
bt_tcp_transfer() {
  local from="$1" to="$2" addr="$3" mb="$4" dir="$5" want got recv_pid
  head -c $((mb * 1024 * 1024)) /dev/urandom >"$dir/payload"
  want="$(sha256sum <"$dir/payload" | cut -d' ' -f1)"
  ip netns exec "$to" perl "$BT_TOOL" tcp-recv "$addr" 5201 90 >"$dir/received" 2>"$dir/recv.err" &
  recv_pid=$!
  ip netns exec "$from" perl "$BT_TOOL" tcp-send "$addr" 5201 90 <"$dir/payload" 2>"$dir/send.err" ||
    fail "TCP send to $addr failed: $(cat "$dir/send.err")"
  wait "$recv_pid" || fail "TCP receive on $addr failed: $(cat "$dir/recv.err")"
  got="$(sha256sum <"$dir/received" | cut -d' ' -f1)"
  [ "$want" = "$got" ] ||
    fail "transfer to $addr corrupted: $(stat -c %s "$dir/received") bytes, sha256 $got, want $want"
  rm -f "$dir/payload" "$dir/received"
}

# bt_secret_forms KEY...: every form a Base64 key could be written in
# (Base64, lower- and upper-case hexadecimal), one per line.
bt_secret_forms() {
  local k h
  for k in "$@"; do
    [ -n "$k" ] || continue
    h="$(bt_b64_hex "$k")"
    printf '%s\n%s\n%s\n' "$k" "$h" "${h^^}"
  done
}

# bt_find_secrets FORMSFILE FILE...: prints the files holding any of the
# forms; fails when there is one.
bt_find_secrets() {
  local forms="$1" f found=0; shift
  for f in "$@"; do
    [ -f "$f" ] || continue
    if grep -qF -f "$forms" "$f"; then echo "$f"; found=1; fi
  done
  [ "$found" -eq 0 ]
}
