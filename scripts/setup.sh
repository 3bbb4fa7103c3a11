#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent:
# each step checks first and does nothing when its result is already there.
#
#   scripts/setup.sh                      install what is missing; the last line
#                                         names the mingw64 OpenSSL folder
#   scripts/setup.sh --linux-only         only what the Linux program and the
#                                         demo of run.sh need (no Windows
#                                         tool chain, no OpenSSL build, no
#                                         test tools): a first run's set-up
#   scripts/setup.sh --print-openssl-root print that folder only (installs
#                                         nothing; fails when there is none yet)
#
# The folder is also written to $CACHE_ROOT/openssl-mingw64.root for other
# scripts. When Debian's source packages are not enabled yet, it enables them
# (deb-src) in the machine's apt sources to fetch OpenSSL's, and prints so.
set -euo pipefail

# The OpenSSL source we prefer for the Windows libcrypto. Debian drops old
# security versions from its archive, so when this one is gone the newest
# source package on offer is built instead.
OPENSSL_SRC_VERSION="3.0.17-1~deb12u2"
CACHE_ROOT="${BRENSKAL_CACHE:-/var/cache/brenskal-tunnel}"
ROOT_FILE="$CACHE_ROOT/openssl-mingw64.root"

prefix_for() { echo "$CACHE_ROOT/openssl-mingw64-${1//[~]/_}"; }

has_libcrypto() { [ -f "$1/lib/libcrypto.a" ] || [ -f "$1/lib64/libcrypto.a" ]; }

# The folder of a finished build: the preferred version's, else the newest one
# present in the cache.
existing_openssl_root() {
  local want d best=""
  want="$(prefix_for "$OPENSSL_SRC_VERSION")"
  if has_libcrypto "$want"; then echo "$want"; return 0; fi
  for d in "$CACHE_ROOT"/openssl-mingw64-*; do
    [ -d "$d" ] && has_libcrypto "$d" && best="$d"
  done
  [ -n "$best" ] && { echo "$best"; return 0; }
  return 1
}

if [ "${1:-}" = "--print-openssl-root" ]; then
  existing_openssl_root || { echo "setup: no mingw64 OpenSSL build yet; run scripts/setup.sh" >&2; exit 1; }
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

APT_UPDATED=0
apt_update() {
  if [ "$APT_UPDATED" -eq 0 ]; then
    # A third-party source that cannot be reached must not stop the set-up;
    # the install below fails loudly if Debian's own lists are missing.
    $SUDO apt-get update -qq || echo "setup: apt-get update reported errors; going on" >&2
    APT_UPDATED=1
  fi
}

LINUX_ONLY=0
[ "${1:-}" = "--linux-only" ] && LINUX_ONLY=1

# The Linux program and the demo: a compiler, the build tools, libcrypto and
# what the demo drives (ip, ping, iperf3, openssl for its keys, perl for the
# configuration-protocol client).
PKGS=(build-essential cmake ninja-build pkg-config libssl-dev iproute2 iputils-ping iperf3
      perl procps util-linux openssl ca-certificates)
if [ "$LINUX_ONLY" -eq 0 ]; then
  PKGS+=(libgtest-dev libgmock-dev googletest libbenchmark-dev g++-mingw-w64-x86-64-posix
         gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine wine64 tshark
         clang dpkg-dev make psmisc git tcpdump openvpn linux-perf ccache unzip)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # tshark asks whether non-root users may capture; iperf3 whether to run as a
  # daemon. The defaults (no, no) are what we want.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  echo "iperf3 iperf3/start_daemon boolean false" | $SUDO debconf-set-selections
  apt_update
  # A dot per package unpacked and per package set up, so a long install is
  # not mistaken for a hang.
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 |
    awk '/^(Unpacking|Setting up) / { printf "."; fflush(); next }
         /^(E|W):|error/ { print > "/dev/stderr" }
         END { print "" }'
fi

if [ "$LINUX_ONLY" -eq 1 ]; then
  echo "setup: ready for the Linux build"
  exit 0
fi

enable_deb_src() {
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src' /etc/apt/sources.list; then
    return 0
  fi
  # This changes the machine's package sources: say so, and where.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    echo "setup: changing the package sources: adding deb-src to the Types of" \
         "/etc/apt/sources.list.d/debian.sources (for the OpenSSL source package)"
    $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  elif grep -qs '^deb ' /etc/apt/sources.list; then
    echo "setup: changing the package sources: appending a deb-src line for each deb" \
         "line to /etc/apt/sources.list (for the OpenSSL source package)"
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee -a /etc/apt/sources.list >/dev/null
  else
    echo "setup: no Debian apt source found to enable deb-src on" >&2
    return 1
  fi
  APT_UPDATED=0
  apt_update
}

# The source version to build: the preferred one if the archive still has it,
# else the newest on offer.
pick_openssl_version() {
  local versions v best=""
  versions="$(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/ {print $2}')"
  for v in $versions; do
    if [ "$v" = "$OPENSSL_SRC_VERSION" ]; then echo "$v"; return 0; fi
  done
  for v in $versions; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done
  [ -n "$best" ] && { echo "$best"; return 0; }
  return 1
}

# OpenSSL libcrypto for the Windows target, from Debian's source package.
if ! OPENSSL_PREFIX="$(existing_openssl_root)"; then
  enable_deb_src
  version="$(pick_openssl_version)" || { apt_update; version="$(pick_openssl_version)"; } || {
    echo "setup: no openssl source package available" >&2; exit 1; }
  OPENSSL_PREFIX="$(prefix_for "$version")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  echo "setup: building OpenSSL $version for mingw64 (a few minutes, once)"
  (cd "$work" && apt-get source -qq --download-only "openssl=$version" >/dev/null 2>&1 \
     && dpkg-source -x --skip-patches ./openssl_*.dsc src >/dev/null)
  (cd "$work/src" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      no-shared no-tests no-engine no-dso --prefix="$OPENSSL_PREFIX" --libdir=lib >/dev/null \
   && make -s -j"$(nproc)" build_libs >/dev/null 2>&1 \
   && $SUDO mkdir -p "$OPENSSL_PREFIX/lib" \
   && $SUDO make -s install_dev >/dev/null 2>&1)
  rm -rf "$work"; trap - EXIT
  has_libcrypto "$OPENSSL_PREFIX" || { echo "setup: OpenSSL build failed" >&2; exit 1; }
fi

echo "$OPENSSL_PREFIX" | $SUDO tee "$ROOT_FILE" >/dev/null
echo "setup: ready; mingw64 OpenSSL at $OPENSSL_PREFIX"
