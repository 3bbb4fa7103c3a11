#!/usr/bin/env bash
# Bad configuration files through the real binary: `check` prints every
# problem with the file, the line and the key and exits 1 (0 and "OK" for a
# good file, warnings included; 2 without a path); `start` and `start-stdin`
# print the same lines and exit 1 before anything is touched: no supervisor
# state or registration, no temporary copy, no adapter. No output and no log
# line shows the private key.
#
#   bash tests/e2e/config_check.sh [BINARY | BUILD_DIR]
#
# `start` runs as in service_control_linux.sh: in a namespace of its own,
# with /run/brenskal-tunnel and /var/run/wireguard bound to folders of this
# script and systemd's run-time folder hidden, so a start that went ahead
# would still touch nothing of the host. Exits 0 when everything holds, 77
# when it cannot run here, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
bt_netns_require || exit 77
command -v openssl >/dev/null || { echo "FAIL: openssl is missing (scripts/setup.sh installs it)"; exit 1; }

W="$(mktemp -d /tmp/bt-cfg.XXXXXX)"
A="$W/a"; SUP="$W/sup"
cleanup() {
  # A start that went ahead despite a bad file: end what it started.
  if [ -f "$SUP/BrenSkalVPNTunnel.pid" ]; then
    read -r spid _ <"$SUP/BrenSkalVPNTunnel.pid" && kill -KILL "$spid" 2>/dev/null
  fi
  bt_netns_teardown
  bt_failed && bt_show_logs "$A/debug.log"
  rm -rf "$W"
}
bt_on_exit cleanup

bt_netns_setup || { echo "FAIL: cannot set the namespaces up"; exit 1; }
mkdir -p "$A/run" "$SUP" "$W/tmp" "$W/conf"
chmod 0700 "$A/run"
cp "$BT_PROGRAM" "$A/brenskal-tunnel"
BIN="$A/brenskal-tunnel"

# expect WHAT STATUS STDOUT STDERR
expect() {
  cat "$W/out" "$W/err" >>"$W/all"
  [ "$rc" -eq "$2" ] && [ "$(cat "$W/out")" = "$3" ] && [ "$(cat "$W/err")" = "$4" ] ||
    fail "$1: status $rc, stdout '$(cat "$W/out")', stderr '$(cat "$W/err")'
  want $2, '$3', '$4'"
}
nothing_left() {
  [ -z "$(ls -A "$SUP")" ] || fail "$1: supervisor state left: $(ls -A "$SUP")"
  [ -z "$(ls -A "$W/tmp")" ] || fail "$1: temporary files left: $(ls -A "$W/tmp")"
  [ -z "$(ls -A "$A/run")" ] || fail "$1: control socket left: $(ls -A "$A/run")"
  ip -n "$BT_NS_A" link show "$BT_ADAPTER" >/dev/null 2>&1 && fail "$1: adapter left"
}

{ read -r PRIV; read -r PUB; } < <(bt_keypair)
{ read -r _; read -r PEER; } < <(bt_keypair)

good() {
  printf '[Interface] # this end\nPrivateKey = %s\nAddress = 10.79.0.1/24, fd00:79::1/64\n' "$PRIV"
  printf '[Peer]\nPublicKey = %s\nEndpoint = 192.0.2.2:51820\nAllowedIPs = 10.79.0.0/24\n' "$PEER"
}
good | sed '3a SaveConfig = true' >"$W/conf/good.conf"

step "check: a good file"
"$BIN" check "$W/conf/good.conf" >"$W/out" 2>"$W/err"; rc=$?
expect "good file" 0 "OK" "WARNING: $W/conf/good.conf:4: SaveConfig: ignored: the file is never written back"
"$BIN" check >"$W/out" 2>"$W/err"; rc=$?
expect "check without a path" 2 "" "Usage: brenskal-tunnel check <config.conf>"

# Each bad file: its name, its content, the error lines after the path.
declare -A body errors
body[badkey]="$(good | sed 's/^PrivateKey = .*/PrivateKey = not-base64/')"
errors[badkey]=":2: PrivateKey: not valid Base64"
body[wrapped]="$(good | sed "s|^PrivateKey = .*|PrivateKey =\n$PRIV|")"
errors[wrapped]=":2: PrivateKey: no value
:3: key material on a line of its own: write a key on the line of its name"
body[padding]="$(good | sed '3a S1 = 100000')"
errors[padding]=":4: S1: 100000 makes a handshake initiation longer than the 2016 bytes a peer receives; the largest S1 is 1868"
body[ownkey]="$(good | sed "s|^PublicKey = .*|PublicKey = $PUB|")"
errors[ownkey]=":5: PublicKey: the interface's own public key (of its PrivateKey): a peer has the other side's"
body[empty]=""
errors[empty]=": no [Interface] section"

for name in badkey wrapped padding ownkey empty; do
  f="$W/conf/$name.conf"
  printf '%s' "${body[$name]}" >"$f"
  want="$(printf '%s\n' "${errors[$name]}" | sed "s|^|ERROR: $f|")"
  step "$name: check, start, start-stdin"
  "$BIN" check "$f" >"$W/out" 2>"$W/err"; rc=$?
  expect "check $name" 1 "" "$want"
  bt_ctl start "$f"
  expect "start $name" 1 "" "$want"
  nothing_left "start $name"
  bt_ctl start-stdin <"$f"
  if [ "$name" = empty ]; then
    expect "start-stdin $name" 1 "" "ERROR: cannot read config from stdin"
  else
    expect "start-stdin $name" 1 "" "$(printf '%s\n' "${errors[$name]}" | sed "s|^|ERROR: <stdin>|")"
  fi
  nothing_left "start-stdin $name"
done

step "a folder"
bt_ctl start "$W/conf"
expect "start on a folder" 1 "" "ERROR: $W/conf: cannot read: a folder, not a file"
nothing_left "start on a folder"

step "the key shows nowhere"
grep -qF "$PRIV" "$W/all" "$A/debug.log" && fail "the private key is in the output or the log"
grep -q "start error: $W/conf/wrapped.conf:3: key material" "$A/debug.log" || fail "no start error line in the log"
grep -q "vpnService" "$A/debug.log" && fail "a service ran"

bt_verdict config_check
