#!/usr/bin/env bash
# scripts/install.sh for real, as root, in mount and network namespaces of its own where
# /usr/local, /etc and /lib/systemd/system are overlays on the host's (the
# host sees none of it) and systemd's run-time folder is hidden (nothing is
# asked of the host's service manager):
#   - the program is on PATH in /usr/local/bin, stripped, and runs; `man -w`
#     finds its manual; the README and the sample configurations are in
#     /usr/local/share/doc/brenskal-tunnel; /etc/brenskal-tunnel is 0700
#     even when it was there before with another mode; the unit template,
#     when the tree has one, runs /usr/local/bin/brenskal-tunnel;
#   - installing twice works; --uninstall refuses while a tunnel runs (one
#     started by the installed program in a network namespace of the
#     test's own), then removes every file, keeps
#     /etc/brenskal-tunnel while it holds a configuration and removes it
#     once empty;
#   - DESTDIR and --prefix put the same tree elsewhere, and uninstall from
#     there; without root and without DESTDIR the script refuses;
#   - the unit template's Exec lines get the installed program's path and
#     nothing else changes (cmake/install_unit.cmake, a table of cases).
#
#   bash tests/e2e/install_linux.sh [BUILD_DIR]
#
# Exits 0 when everything holds, 77 when it cannot run here (no build, not
# root, no mount namespaces or overlays), 1 otherwise.
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
. "$E2E_DIR/lib_netns.sh"

BUILD="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
BUILD="$(cd "$BUILD" 2>/dev/null && pwd)" || { echo "skip: no build folder ${1:-}"; exit 77; }
[ -x "$BUILD/brenskal-tunnel" ] && [ -f "$BUILD/cmake_install.cmake" ] ||
  { echo "skip: no built program in $BUILD"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root (installs into overlays of /usr/local and /etc)"; exit 77; }

# The rest runs in a private mount namespace.
if [ -z "${BT_INSTALL_NS:-}" ]; then
  exec unshare --mount --net --propagation private env BT_INSTALL_NS=1 bash "$0" "$BUILD"
fi
ip link set lo up

W="$(mktemp -d /tmp/bt-install.XXXXXX)"
cleanup() {
  # A tunnel the test started and did not stop.
  if [ -f /run/brenskal-tunnel/BrenSkalVPNTunnel.pid ]; then
    read -r spid _ </run/brenskal-tunnel/BrenSkalVPNTunnel.pid && kill -KILL "$spid" 2>/dev/null
  fi
  bt_failed && bt_show_logs /usr/local/bin/debug.log
  umount -R "$W/ovl" 2>/dev/null
  rm -rf "$W"
}
bt_on_exit cleanup
INSTALL="$ROOT/scripts/install.sh"

step "the unit template's program path"
mkdir -p "$W/unit"
# input line | expected line, with the program installed as /opt/x/bin/brenskal-tunnel
while IFS='|' read -r in want; do
  printf '[Service]\n%s\n' "$in" >"$W/unit/in.service"
  cmake -DBT_UNIT_SRC="$W/unit/in.service" -DBT_UNIT_OUT="$W/unit/out.service" \
    -DBT_UNIT_PROGRAM=/opt/x/bin/brenskal-tunnel -P "$ROOT/cmake/install_unit.cmake" ||
    { fail "install_unit.cmake failed on: $in"; continue; }
  got="$(sed -n 2p "$W/unit/out.service")"
  [ "$got" = "$want" ] || fail "unit line '$in' became '$got', not '$want'"
done <<'CASES'
ExecStart=/usr/bin/brenskal-tunnel service --name %i /etc/brenskal-tunnel/%i.conf|ExecStart=/opt/x/bin/brenskal-tunnel service --name %i /etc/brenskal-tunnel/%i.conf
ExecStop=-/usr/local/bin/brenskal-tunnel stop %i|ExecStop=-/opt/x/bin/brenskal-tunnel stop %i
ExecReload=/usr/bin/brenskal-tunnel|ExecReload=/opt/x/bin/brenskal-tunnel
ExecStart=/usr/bin/brenskal-tunnel-helper run|ExecStart=/usr/bin/brenskal-tunnel-helper run
ConditionPathExists=/etc/brenskal-tunnel/%i.conf|ConditionPathExists=/etc/brenskal-tunnel/%i.conf
Documentation=man:brenskal-tunnel(1)|Documentation=man:brenskal-tunnel(1)
ExecStartPre=/bin/sh -c 'test -f /usr/bin/brenskal-tunnel'|ExecStartPre=/bin/sh -c 'test -f /usr/bin/brenskal-tunnel'
CASES

step "overlays on /usr/local, /etc and /lib/systemd/system"
mkdir -p "$W/ovl"
mount -t tmpfs -o mode=0700 bt-install "$W/ovl" || { echo "skip: cannot mount a tmpfs"; exit 77; }
overlay() {
  local dir="$1" n="$2"
  mkdir -p "$W/ovl/$n/up" "$W/ovl/$n/work"
  mount -t overlay "bt-install-$n" -o "lowerdir=$dir,upperdir=$W/ovl/$n/up,workdir=$W/ovl/$n/work" "$dir"
}
mkdir -p /lib/systemd/system 2>/dev/null
if ! overlay /usr/local usrlocal || ! overlay /etc etc || ! overlay "$(readlink -f /lib/systemd/system)" units; then
  echo "skip: cannot mount overlays here"; exit 77
fi
if [ -d /run/systemd ]; then mount -t tmpfs -o size=1m bt-hide /run/systemd || fail "cannot hide /run/systemd"; fi
# The uninstall asks `status`, which must not see a tunnel of the host's,
# and the tunnel started below keeps its state and socket here.
for d in /run/brenskal-tunnel /var/run/wireguard; do
  mkdir -p "$d" && mount -t tmpfs -o size=1m,mode=0700 bt-hide "$d" || { echo "skip: cannot mount over $d"; exit 77; }
done
rm -rf /etc/brenskal-tunnel /usr/local/bin/brenskal-tunnel /usr/local/share/doc/brenskal-tunnel
# An earlier folder with too open a mode is made root's alone.
mkdir -m 0755 /etc/brenskal-tunnel

step "install"
BT_LINUX_BUILD="$BUILD" bash "$INSTALL" >"$W/install.log" 2>&1 || { cat "$W/install.log"; fail "install.sh failed"; }
[ "$(PATH=/usr/local/bin:/usr/bin:/bin command -v brenskal-tunnel)" = /usr/local/bin/brenskal-tunnel ] ||
  fail "brenskal-tunnel is not on PATH in /usr/local/bin"
/usr/local/bin/brenskal-tunnel --version >/dev/null 2>&1 || fail "the installed program does not run"
readelf -S /usr/local/bin/brenskal-tunnel 2>/dev/null | grep -q '\.debug_info' && fail "the installed program is not stripped"
# (/usr/local/man is a link to share/man on Debian.)
[ "$(readlink -f "$(MANPATH= man -w brenskal-tunnel 2>/dev/null)")" = /usr/local/share/man/man1/brenskal-tunnel.1.gz ] ||
  fail "man -w does not find the manual: $(man -w brenskal-tunnel 2>&1)"
for f in README.md:README.md sample.conf:dist/sample.conf pair-server.conf:dist/pair-server.conf \
         pair-client.conf:dist/pair-client.conf; do
  cmp -s "/usr/local/share/doc/brenskal-tunnel/${f%%:*}" "$ROOT/${f#*:}" || fail "${f%%:*} is not installed as in the tree"
done
[ "$(stat -c %a /etc/brenskal-tunnel)" = 700 ] || fail "/etc/brenskal-tunnel has mode $(stat -c %a /etc/brenskal-tunnel)"
if [ -f "$ROOT/dist/linux/brenskal-tunnel@.service" ]; then
  grep -q '^ExecStart=[-@:+!]*/usr/local/bin/brenskal-tunnel ' /lib/systemd/system/brenskal-tunnel@.service ||
    fail "the installed unit template does not run /usr/local/bin/brenskal-tunnel"
else
  [ ! -e /lib/systemd/system/brenskal-tunnel@.service ] || fail "a unit template came from nowhere"
fi
BT_LINUX_BUILD="$BUILD" bash "$INSTALL" >"$W/install2.log" 2>&1 || { cat "$W/install2.log"; fail "a second install failed"; }

step "uninstall refused while a tunnel runs"
# A tunnel in this test's own network namespace, under the supervisor (no
# systemd here).
export PATH="/usr/local/bin:$PATH"
{ read -r priv _; } < <(bt_keypair)
{ read -r _; read -r peer; } < <(bt_keypair)
printf '[Interface]\nPrivateKey = %s\nAddress = 10.77.0.1/24\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.77.0.2/32\n' \
  "$priv" "$peer" >/etc/brenskal-tunnel/test.conf
chmod 600 /etc/brenskal-tunnel/test.conf
if out="$(brenskal-tunnel start /etc/brenskal-tunnel/test.conf 2>&1)"; then
  bash "$INSTALL" --uninstall >"$W/refused.log" 2>&1 && fail "the uninstall went ahead while a tunnel ran"
  grep -q "a tunnel still runs" "$W/refused.log" || fail "the refusal does not say why: $(cat "$W/refused.log")"
  [ -x /usr/local/bin/brenskal-tunnel ] || fail "the refused uninstall removed the program"
  brenskal-tunnel stop >/dev/null 2>&1 || fail "the test's tunnel does not stop"
else
  fail "the installed program cannot start a tunnel: $out"
fi
rm -f /etc/brenskal-tunnel/test.conf

step "uninstall"
echo "[Interface]" >/etc/brenskal-tunnel/office.conf
bash "$INSTALL" --uninstall >"$W/uninstall.log" 2>&1 || { cat "$W/uninstall.log"; fail "--uninstall failed"; }
for f in /usr/local/bin/brenskal-tunnel /usr/local/share/man/man1/brenskal-tunnel.1.gz \
         /usr/local/share/doc/brenskal-tunnel /lib/systemd/system/brenskal-tunnel@.service; do
  [ ! -e "$f" ] || fail "$f is left after the uninstall"
done
[ -f /etc/brenskal-tunnel/office.conf ] || fail "the uninstall removed a configuration"
grep -q "kept /etc/brenskal-tunnel/" "$W/uninstall.log" || fail "the uninstall does not say it kept the configurations"
rm /etc/brenskal-tunnel/office.conf
bash "$INSTALL" --uninstall >"$W/uninstall2.log" 2>&1 || { cat "$W/uninstall2.log"; fail "a second --uninstall failed"; }
[ ! -e /etc/brenskal-tunnel ] || fail "the empty /etc/brenskal-tunnel is left"

step "DESTDIR and --prefix"
D="$W/ovl/dest"
DESTDIR="$D" BT_LINUX_BUILD="$BUILD" bash "$INSTALL" --prefix /opt/bt >"$W/dest.log" 2>&1 ||
  { cat "$W/dest.log"; fail "install.sh with DESTDIR failed"; }
for f in opt/bt/bin/brenskal-tunnel opt/bt/share/man/man1/brenskal-tunnel.1.gz opt/bt/share/doc/brenskal-tunnel/sample.conf; do
  [ -f "$D/$f" ] || fail "no $f under DESTDIR"
done
[ "$(stat -c %a "$D/etc/brenskal-tunnel" 2>/dev/null)" = 700 ] || fail "no /etc/brenskal-tunnel of mode 0700 under DESTDIR"
[ ! -e /opt/bt ] || fail "DESTDIR was not honoured: /opt/bt exists"
DESTDIR="$D" bash "$INSTALL" --prefix /opt/bt --uninstall >"$W/dest-un.log" 2>&1 ||
  { cat "$W/dest-un.log"; fail "--uninstall with DESTDIR failed"; }
left="$(find "$D" -type f)"
[ -z "$left" ] || fail "left under DESTDIR after the uninstall: $left"

step "without root"
out="$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$INSTALL" 2>&1)"; rc=$?
[ "$rc" -eq 1 ] && grep -q "must run as root" <<<"$out" || fail "without root: status $rc, '$out'"

bt_verdict install_linux
