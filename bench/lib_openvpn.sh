# shellcheck shell=bash
# OpenVPN between the two namespaces of tests/e2e/lib_netns.sh, for the
# benchmarks that compare against it. Source after lib_netns.sh, once the
# namespaces are up:
#
#   bt_openvpn_pair_up DIR TUN_A TUN_B    # sets OPID_A, OPID_B
#
# Point-to-point over UDP (port 1194 on the veth pair), TLS with throwaway
# certificates made in DIR, ChaCha20-Poly1305 data channel, no data-channel
# offload, tunnel MTU 1420 (ours without S4). Both instances are in BT_NS_PIDS, so
# bt_netns_teardown ends them. Fails with a line saying what did not work.

bt_openvpn_start() { # DIR NS SIDE LOCAL REMOTE IFLOCAL IFREMOTE TLSROLE
  local dir="$1"
  (
    exec ip netns exec "$2" openvpn --dev bt-ovpn --dev-type tun --proto udp \
      --local "$4" --lport 1194 --remote "$5" --rport 1194 --ifconfig "$6" "$7" \
      "$8" --dh none --ca "$dir/ca.crt" --cert "$dir/$3.crt" --key "$dir/$3.key" \
      --data-ciphers CHACHA20-POLY1305 --disable-dco --tun-mtu 1420 --verb 3
  ) >"$dir/$3.log" 2>&1 </dev/null &
  BT_LAST_PID=$!
  BT_NS_PIDS+=("$BT_LAST_PID")
}

# shellcheck disable=SC2034 # OPID_A and OPID_B are for the caller
bt_openvpn_pair_up() {
  local dir="$1" tun_a="$2" tun_b="$3" side
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$dir"
  openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj /CN=bt-bench-ca \
    >/dev/null 2>&1 || { echo "cannot make the OpenVPN certificates"; return 1; }
  for side in a b; do
    openssl req "${ec[@]}" -keyout "$dir/$side.key" -out "$dir/$side.csr" -subj "/CN=bt-bench-$side" >/dev/null 2>&1 &&
      openssl x509 -req -in "$dir/$side.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
        -out "$dir/$side.crt" -days 2 >/dev/null 2>&1 || { echo "cannot make the OpenVPN certificates"; return 1; }
  done
  bt_openvpn_start "$dir" "$BT_NS_A" a "$BT_ADDR_A" "$BT_ADDR_B" "$tun_a" "$tun_b" --tls-server; OPID_A=$BT_LAST_PID
  bt_openvpn_start "$dir" "$BT_NS_B" b "$BT_ADDR_B" "$BT_ADDR_A" "$tun_b" "$tun_a" --tls-client; OPID_B=$BT_LAST_PID
  bt_wait_for_line "$dir/a.log" "Initialization Sequence Completed" 30 &&
    bt_wait_for_line "$dir/b.log" "Initialization Sequence Completed" 30 &&
    bt_ping_until "$BT_NS_A" "$tun_b" 15 ||
    { echo "OpenVPN did not come up:"; tail -n 20 "$dir/a.log" "$dir/b.log"; return 1; }
  grep -q "CHACHA20-POLY1305" "$dir/a.log" || { echo "OpenVPN did not settle on ChaCha20-Poly1305"; return 1; }
}
