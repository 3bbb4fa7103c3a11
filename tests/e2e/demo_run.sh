#!/usr/bin/env bash
# The demo of ./run.sh (no argument) on the built binary: it ends with status
# 0 after a ping and a TCP transfer through the tunnel, shows both sides'
# `get` output with the private and pre-shared keys hidden, and shows no
# key material anywhere: the only 64-digit hexadecimal values are the public
# keys, and no 44-character Base64 key appears at all.
#
#   bash tests/e2e/demo_run.sh [BUILD_DIR]
#
# Exits 0 when all holds, 77 when it cannot run here (not root, no
# /dev/net/tun, no binary), 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
. "$E2E_DIR/lib_netns.sh"

build="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
if [ ! -x "$build/brenskal-tunnel" ]; then echo "skip: no brenskal-tunnel binary in $build"; exit 77; fi
bt_tunnel_require

out="$(mktemp /tmp/bt-demo-out.XXXXXX)"
cleanup() { rm -f "$out"; }
bt_on_exit cleanup

BT_SKIP_SETUP=1 BT_LINUX_BUILD="$build" timeout -k 5 120 "$ROOT/run.sh" </dev/null >"$out" 2>&1
rc=$?
cat "$out"

[ "$rc" -eq 0 ] || fail "run.sh ended with status $rc"
grep -qE "^4 packets transmitted, 4 received" "$out" || fail "the ping did not get all answers"
grep -qE "receiver$" "$out" || fail "no TCP transfer summary"
[ "$(grep -c '^   private_key=(hidden)$' "$out")" -eq 2 ] || fail "private keys not shown hidden for both sides"
[ "$(grep -c '^   preshared_key=(hidden)$' "$out")" -eq 2 ] || fail "pre-shared keys not shown hidden for both sides"
[ "$(grep -c '^   errno=0$' "$out")" -eq 2 ] || fail "a get did not succeed"
grep -qE '^   last_handshake_time_sec=[1-9]' "$out" || fail "no handshake shown"

# Key material: every 64-digit hex run must be a public key shown as such.
publics="$(sed -n 's/^   public_key=//p' "$out" | sort -u)"
others="$(grep -oiE '[0-9a-f]{64}' "$out" | tr 'A-F' 'a-f' | sort -u | grep -vxF -e "${publics:-none}")"
[ -z "$others" ] || fail "hexadecimal key material in the output: $(echo "$others" | wc -l) value(s)"
grep -qE '[A-Za-z0-9+/]{43}=' "$out" && fail "Base64 key material in the output"
grep -qiE '(private_key|preshared_key)=[^(]' "$out" && fail "a secret key line is shown"

bt_verdict demo_run
