#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent:
# each step checks first and does nothing when its result is already there.
set -euo pipefail

OPENSSL_SRC_VERSION="3.0.17-1~deb12u2"
CACHE_ROOT="${BRENSKAL_CACHE:-/var/cache/brenskal-tunnel}"
OPENSSL_PREFIX="$CACHE_ROOT/openssl-mingw64-${OPENSSL_SRC_VERSION//[~]/_}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(build-essential cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev
      libbenchmark-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
      mingw-w64-tools binutils-mingw-w64-x86-64 wine wine64 tshark iperf3 iproute2
      iputils-ping clang dpkg-dev perl make procps psmisc util-linux)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; the default answer is fine.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# OpenSSL libcrypto for the Windows target, from Debian's source package.
if [ ! -f "$OPENSSL_PREFIX/lib64/libcrypto.a" ] && [ ! -f "$OPENSSL_PREFIX/lib/libcrypto.a" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "setup: enabling deb-src"
    $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    $SUDO apt-get update -qq
  fi
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  echo "setup: building OpenSSL $OPENSSL_SRC_VERSION for mingw64 (a few minutes, once)"
  (cd "$work" && apt-get source -qq --download-only "openssl=$OPENSSL_SRC_VERSION" >/dev/null 2>&1 \
     && dpkg-source -x --skip-patches ./openssl_*.dsc src >/dev/null)
  (cd "$work/src" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      no-shared no-tests no-engine no-dso --prefix="$OPENSSL_PREFIX" --libdir=lib >/dev/null \
   && make -s -j"$(nproc)" build_libs >/dev/null 2>&1 \
   && $SUDO mkdir -p "$OPENSSL_PREFIX/lib" \
   && $SUDO make -s install_dev >/dev/null 2>&1)
  rm -rf "$work"; trap - EXIT
fi
echo "$OPENSSL_PREFIX" > /dev/null
