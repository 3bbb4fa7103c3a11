#!/usr/bin/env bash
# The configurations and the manual the project hands out stay true to the
# program:
#   - dist/sample.conf, dist/pair-server.conf, dist/pair-client.conf and
#     every ```ini block of README.md pass `check` (OK, no error) once their
#     key placeholders (NAME_PRIVATE_KEY, NAME_PUBLIC_KEY, NAME_PRESHARED_KEY)
#     are replaced by generated keys; NAME_PUBLIC_KEY is the public key of
#     NAME_PRIVATE_KEY, so a pair's two ends name each other;
#   - the two ends of the pair set the same S1-S4 and H1-H4;
#   - every key the configuration reader knows is in sample.conf (set, or
#     commented out until the program takes it) and in the manual, and every
#     command of --help is in the manual;
#   - as root, the pair brings a tunnel up between two network namespaces
#     (the client's Endpoint pointed at the server's namespace): a ping
#     crosses it.
#
#   bash tests/e2e/sample_configs.sh [BINARY | BUILD_DIR]
#
# Exits 0 when everything holds, 77 without a binary, 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
. "$E2E_DIR/lib_netns.sh"

bt_find_program "${1:-}"
command -v openssl >/dev/null || { echo "FAIL: openssl is missing (scripts/setup.sh installs it)"; exit 1; }
DIST="$ROOT/dist"

W="$(mktemp -d /tmp/bt-samples.XXXXXX)"
chmod 0700 "$W"
cleanup() {
  bt_netns_teardown
  bt_failed && bt_show_logs "$W"/*/debug.log
  rm -rf "$W"
}
bt_on_exit cleanup

# fill IN OUT: OUT is IN with each placeholder replaced; the keys of one
# NAME are a pair, and all files of a run share them (in $W/keys).
fill() {
  local in="$1" out="$2" name kind priv pub
  cp "$in" "$out"
  for name in $(grep -oE '\b[A-Z]+_(PRIVATE|PUBLIC|PRESHARED)_KEY\b' "$in" | sed -E 's/_(PRIVATE|PUBLIC|PRESHARED)_KEY$//' | sort -u); do
    if [ ! -f "$W/keys/$name" ]; then
      mkdir -p "$W/keys"
      { read -r priv; read -r pub; } < <(bt_keypair)
      printf '%s\n%s\n%s\n' "$priv" "$pub" "$(bt_psk)" >"$W/keys/$name"
    fi
    for kind in PRIVATE PUBLIC PRESHARED; do
      local line=1
      case "$kind" in PUBLIC) line=2 ;; PRESHARED) line=3 ;; esac
      sed -i "s|\b${name}_${kind}_KEY\b|$(sed -n "${line}p" "$W/keys/$name")|g" "$out"
    done
  done
  if grep -nE '\b[A-Z_]+_KEY\b' "$out"; then fail "$in: a placeholder is left after filling"; fi
}

# check_ok WHAT FILE: `check` says OK with status 0, and reports no error.
check_ok() {
  local out rc
  out="$("$BT_PROGRAM" check "$2" 2>&1)"; rc=$?
  if [ "$rc" -ne 0 ] || ! grep -qx OK <<<"$out" || grep -q '^ERROR' <<<"$out"; then
    fail "$1 does not pass check (status $rc): $out"
  fi
}

step "the sample and the pair pass check"
samples=(sample.conf pair-server.conf pair-client.conf)
for f in "${samples[@]}"; do
  [ -f "$DIST/$f" ] || { fail "no dist/$f"; continue; }
  fill "$DIST/$f" "$W/$f"
  check_ok "dist/$f" "$W/$f"
done

step "the README's configurations pass check"
n=0
while IFS= read -r -d '' block; do
  n=$((n + 1))
  printf '%s' "$block" >"$W/readme-$n.in"
  fill "$W/readme-$n.in" "$W/readme-$n.conf"
  check_ok "README.md's configuration $n" "$W/readme-$n.conf"
done < <(awk '/^```ini$/ { on = 1; next } on && /^```$/ { on = 0; printf "%c", 0; next } on { print }' "$ROOT/README.md")
[ "$n" -ge 2 ] || fail "README.md shows $n configurations (\`\`\`ini blocks), not a pair"

step "both ends of the pair share S1-S4 and H1-H4"
shared() { grep -iE '^[[:space:]]*[SH][1-4][[:space:]]*=' "$1" | tr -d ' \t' | tr 'sh' 'SH' | sort; }
if [ -f "$DIST/pair-server.conf" ] && [ -f "$DIST/pair-client.conf" ]; then
  [ "$(shared "$DIST/pair-server.conf" | wc -l)" -eq 8 ] || fail "the pair does not set all of S1-S4 and H1-H4"
  diff <(shared "$DIST/pair-server.conf") <(shared "$DIST/pair-client.conf") ||
    fail "the pair's ends differ in S1-S4 or H1-H4"
fi

step "every key and command is documented"
# The keys the reader knows: the names in its key tables.
keys="$(perl -0777 -ne 'while (/(kPeerKeys|kInterfaceKeys|supportedQMHKeys|kIgnoredInterfaceKeys|kHostInterfaceKeys)[^=;]*=\s*\{([^}]*)\}/g) {
          my $l = $2; print "$1\n" while $l =~ /"([a-z0-9]+)"/g }' "$ROOT/src/main/config_conversion.cpp" | sort -u)"
[ "$(wc -w <<<"$keys")" -ge 30 ] || fail "found only $(wc -w <<<"$keys") keys in the reader's tables: $keys"
man_text="$(MANWIDTH=200 man -l "$DIST/brenskal-tunnel.1" 2>/dev/null)"
[ -n "$man_text" ] || fail "the manual does not render"
sample_keys="$(sed -nE 's/^#? ?([A-Za-z][A-Za-z0-9]*) = .*/\1/p' "$DIST/sample.conf" | tr 'A-Z' 'a-z' | sort -u)"
for k in $keys; do
  grep -qiw -- "$k" <<<"$man_text" || fail "the manual does not describe the key $k"
  case "$k" in
    saveconfig) ;;  # read and ignored: nothing to show
    i[2-5]) grep -qiw -- "$k" "$DIST/sample.conf" || fail "sample.conf does not mention $k" ;;
    *) grep -qx -- "$k" <<<"$sample_keys" || fail "sample.conf does not show the key $k" ;;
  esac
done
commands="$("$BT_PROGRAM" --help 2>&1 | awk '$1 == "brenskal-tunnel" { print $2 }' | sort -u)"
[ "$(wc -w <<<"$commands")" -ge 8 ] || fail "--help lists only: $commands"
for c in $commands; do
  case "$c" in
    -*) grep -qF -- "$c" <<<"$man_text" || fail "the manual does not mention $c" ;;
    *) grep -qE -- "^ *brenskal-tunnel $c( |$)" <<<"$man_text" || fail "the manual's synopsis lacks $c" ;;
  esac
done

if bt_netns_require 2>/dev/null && [ -c /dev/net/tun ]; then
  step "the pair brings a tunnel up"
  bt_netns_setup || fail "cannot set the namespaces up"
  S="$W/server"; C="$W/client"
  mkdir -p "$S" "$C"
  cp "$W/pair-server.conf" "$S/tunnel.conf"
  sed -E "s|^Endpoint = .*|Endpoint = $BT_ADDR_A:51820|" "$W/pair-client.conf" >"$C/tunnel.conf"
  chmod 600 "$S/tunnel.conf" "$C/tunnel.conf"
  bt_instance_start "$BT_NS_A" "$S" "$BT_PROGRAM" "$S/tunnel.conf"; pid_s=$BT_LAST_PID
  bt_instance_start "$BT_NS_B" "$C" "$BT_PROGRAM" "$C/tunnel.conf"; pid_c=$BT_LAST_PID
  if bt_instance_wait_running "$S" "$pid_s" 15 && bt_instance_wait_running "$C" "$pid_c" 15; then
    server_ip="$(sed -nE 's|^Address = ([0-9.]+)/.*|\1|p' "$S/tunnel.conf")"
    bt_ping_until "$BT_NS_B" "$server_ip" 15 || fail "no ping from the client to $server_ip through the pair's tunnel"
  else
    fail "an end of the pair did not start"
  fi
  bt_netns_stop_instance "$pid_c" 15
  bt_netns_stop_instance "$pid_s" 15
else
  echo "== the pair's tunnel: not tried (needs root, network namespaces and /dev/net/tun)"
fi

bt_verdict sample_configs
