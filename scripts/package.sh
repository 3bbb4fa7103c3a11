#!/usr/bin/env bash
# Builds the packages and checks what is in them:
#
#   scripts/package.sh [LINUX_BUILD [WINDOWS_BUILD]]
#
# The Debian package (cpack -G DEB in the Linux build, default build/linux)
# must hold the program, the manual, the README and the sample
# configurations, /etc/brenskal-tunnel (0700) and the unit template when the
# tree has one, and depend on iproute2, libc6 and libssl3 (libcrypto is the
# system's). The Windows zip (cpack -G ZIP in the Windows build, default
# build/windows) must hold brenskal-tunnel.exe, the README and the sample
# configurations, and never wintun.dll. As root, the Debian package is also
# installed and removed with apt where the host cannot see it. The packages
# land in <build>/packages. Only the program is built, so after a build this
# takes seconds.
#
# A test stage of test.sh (`package`): exits 0 when everything holds, 77
# when it cannot run here (no build folder, no dpkg-deb or unzip), 1
# otherwise.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
LINUX_BUILD="${1:-${BT_LINUX_BUILD:-$ROOT/build/linux}}"
WINDOWS_BUILD="${2:-${BT_WINDOWS_BUILD:-$ROOT/build/windows}}"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "skip: $*"; exit 77; }

for tool in cpack dpkg-deb unzip; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
for b in "$LINUX_BUILD" "$WINDOWS_BUILD"; do
  [ -f "$b/CMakeCache.txt" ] || skip "no configured build in $b (./test.sh makes both)"
done

W="$(mktemp -d /tmp/bt-package.XXXXXX)"
trap 'rm -rf "$W"' EXIT

# package BUILD GENERATOR: builds the program and makes the one package in
# BUILD/packages; its path in $PKG.
package() {
  local build="$1" gen="$2"
  cmake --build "$build" --target brenskal-tunnel >"$W/build.log" 2>&1 ||
    { cat "$W/build.log"; fail "the program does not build in $build"; return 1; }
  rm -rf "$build/packages"
  (cd "$build" && cpack -G "$gen") >"$W/cpack.log" 2>&1 ||
    { cat "$W/cpack.log"; fail "cpack -G $gen failed in $build"; return 1; }
  PKG="$(find "$build/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \))"
  [ "$(printf '%s\n' "$PKG" | grep -c .)" -eq 1 ] || { fail "not one package in $build/packages: $PKG"; return 1; }
  echo "== $PKG"
}

# has LISTING PATTERN WHAT: the listing has a line matching the extended regex.
has() { grep -qE -- "$2" "$1" || fail "$3"; }

# --- Debian package ------------------------------------------------------------
if package "$LINUX_BUILD" DEB; then
  deb="$PKG"
  dpkg-deb -c "$deb" | tee "$W/deb.txt"
  has "$W/deb.txt" '^-rwxr-xr-x root/root .* \./usr/bin/brenskal-tunnel$' "no program in /usr/bin"
  has "$W/deb.txt" ' \./usr/share/man/man1/brenskal-tunnel\.1\.gz$' "no manual"
  for f in README.md sample.conf pair-server.conf pair-client.conf; do
    has "$W/deb.txt" " \./usr/share/doc/brenskal-tunnel/${f//./\\.}$" "no $f in /usr/share/doc/brenskal-tunnel"
  done
  has "$W/deb.txt" '^drwx------ root/root .* \./etc/brenskal-tunnel/$' "no /etc/brenskal-tunnel of mode 0700"
  if [ -f "$ROOT/dist/linux/brenskal-tunnel@.service" ]; then
    has "$W/deb.txt" ' \./lib/systemd/system/brenskal-tunnel@\.service$' "no unit template"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/brenskal-tunnel@.service >"$W/unit"
    grep -q '^ExecStart=[-@:+!]*/usr/bin/brenskal-tunnel ' "$W/unit" ||
      fail "the unit template does not run /usr/bin/brenskal-tunnel: $(grep '^ExecStart' "$W/unit")"
  fi
  grep -qiE 'wintun|\.dll$|\.exe$' "$W/deb.txt" && fail "Windows files in the Debian package"

  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "Depends: $depends"
  for dep in iproute2 libc6 libssl3; do
    grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "the package does not depend on $dep"
  done
  # The program must not need a library the dependencies do not bring.
  dpkg-deb -x "$deb" "$W/deb"
  objdump -p "$W/deb/usr/bin/brenskal-tunnel" | awk '/NEEDED/ {print $2}' >"$W/needed"
  grep -q '^libcrypto\.so\.3$' "$W/needed" || fail "the program does not link libcrypto.so.3: $(paste -sd' ' "$W/needed")"
  readelf -S "$W/deb/usr/bin/brenskal-tunnel" | grep -q '\.debug_info' && fail "the packaged program is not stripped"
  dpkg-deb -I "$deb" postinst | grep -q 'chmod 0700 /etc/brenskal-tunnel' ||
    fail "no postinst that keeps /etc/brenskal-tunnel 0700"
  zcat "$W/deb/usr/share/man/man1/brenskal-tunnel.1.gz" | grep -q '^\.TH BRENSKAL-TUNNEL 1' || fail "the manual is not the page"
fi

# As root: the package installs and removes with apt, in a mount namespace
# of its own over overlays of /usr, /etc and /var (the host sees none of it;
# systemd's run-time folder is hidden so the host's service manager is not
# asked to reload).
INSTALL_TEST='
  set -u
  deb="$1"; w="$2"
  mount -t tmpfs -o mode=0700 bt-package "$w/ovl" || exit 77
  for d in usr etc var; do
    mkdir -p "$w/ovl/$d/up" "$w/ovl/$d/work"
    mount -t overlay "bt-package-$d" -o "lowerdir=/$d,upperdir=$w/ovl/$d/up,workdir=$w/ovl/$d/work" "/$d" || exit 77
  done
  [ ! -d /run/systemd ] || mount -t tmpfs -o size=1m bt-hide /run/systemd || exit 77
  dpkg -s brenskal-tunnel >/dev/null 2>&1 && { echo "FAIL: a brenskal-tunnel package is installed already"; exit 1; }
  apt-get install -y -q "$deb" >"$w/apt.log" 2>&1 || { cat "$w/apt.log"; echo "FAIL: apt cannot install it"; exit 1; }
  rc=0
  /usr/bin/brenskal-tunnel --version >/dev/null || { echo "FAIL: the installed program does not run"; rc=1; }
  [ "$(stat -c %a /etc/brenskal-tunnel)" = 700 ] || { echo "FAIL: /etc/brenskal-tunnel is not 0700"; rc=1; }
  [ "$(readlink -f "$(MANPATH= man -w brenskal-tunnel)")" = /usr/share/man/man1/brenskal-tunnel.1.gz ] ||
    { echo "FAIL: man does not find the manual"; rc=1; }
  apt-get remove -y -q brenskal-tunnel >"$w/apt.log" 2>&1 || { cat "$w/apt.log"; echo "FAIL: apt cannot remove it"; rc=1; }
  [ ! -e /usr/bin/brenskal-tunnel ] || { echo "FAIL: the program is left after the removal"; rc=1; }
  exit $rc
'
if [ -n "${deb:-}" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "== apt install and remove (private overlays)"
  mkdir -p "$W/ovl"
  unshare --mount --propagation private bash -c "$INSTALL_TEST" bt-package "$deb" "$W"
  case $? in
    0) echo "installed and removed" ;;
    77) echo "not tried: no mount namespace or overlays here" ;;
    *) fail "the package does not install and remove cleanly" ;;
  esac
fi

# --- Windows zip -----------------------------------------------------------------
if package "$WINDOWS_BUILD" ZIP; then
  zip="$PKG"
  unzip -l "$zip" | tee "$W/zip.txt"
  awk 'NR > 3 && $4 != "" && $1 ~ /^[0-9]+$/ {print $4}' "$W/zip.txt" | sed 's|^[^/]*/||' | grep -v '^$' |
    sort >"$W/zip.names"
  printf '%s\n' README.md brenskal-tunnel.exe pair-client.conf pair-server.conf sample.conf | sort >"$W/zip.want"
  diff -u "$W/zip.want" "$W/zip.names" >"$W/zip.diff" || { cat "$W/zip.diff"; fail "the zip holds other files than expected"; }
  grep -qi 'wintun' "$W/zip.txt" && fail "wintun.dll (or another Wintun file) is in the zip"
  unzip -q -d "$W/zip" "$zip" || fail "the zip does not unpack"
  exe="$(find "$W/zip" -name brenskal-tunnel.exe)"
  [ -n "$exe" ] && [ "$(head -c 2 "$exe")" = MZ ] || fail "brenskal-tunnel.exe in the zip is not a Windows program"
fi

if [ "$failures" -gt 0 ]; then
  echo "package: $failures check(s) failed"
  exit 1
fi
echo "package: ok"
