#!/usr/bin/env bash
# Installs brenskal-tunnel on this Linux machine from the tree (as root):
#
#   sudo scripts/install.sh               build build/linux when needed (the
#                                         build tools first, on a fresh
#                                         machine), then install (prefix
#                                         /usr/local)
#   sudo scripts/install.sh --uninstall   remove what the install put there
#
# What goes where:
#   /usr/local/bin/brenskal-tunnel                the program (stripped)
#   /usr/local/share/man/man1/brenskal-tunnel.1.gz `man brenskal-tunnel`
#   /usr/local/share/doc/brenskal-tunnel/         README, sample.conf and the
#                                                 pair-server/pair-client pair
#   /lib/systemd/system/brenskal-tunnel@.service  the unit template, when the
#                                                 tree has one
#   /etc/brenskal-tunnel/                         configurations (mode 0700)
#
# --prefix DIR installs under DIR instead of /usr/local. DESTDIR, when set,
# is put in front of every path (a file tree elsewhere: root is not needed
# and systemd is not told). BT_LINUX_BUILD names a built folder to install
# from (nothing is built then). The uninstall leaves
# /etc/brenskal-tunnel when it holds configurations, and refuses while a
# tunnel runs.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
PREFIX=/usr/local
UNINSTALL=0
DEST="${DESTDIR:-}"

# The usage text is the comment block at the top of this file.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) UNINSTALL=1; shift ;;
    --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; PREFIX="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$PREFIX" in
  /*) ;;
  *) echo "install.sh: the prefix must be an absolute path: $PREFIX" >&2; exit 2 ;;
esac
PREFIX="${PREFIX%/}"

if [ -z "$DEST" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: must run as root (sudo scripts/install.sh)" >&2
  exit 1
fi

BIN="$DEST$PREFIX/bin/brenskal-tunnel"
MAN="$DEST$PREFIX/share/man/man1/brenskal-tunnel.1.gz"
DOC="$DEST$PREFIX/share/doc/brenskal-tunnel"
UNIT="$DEST/lib/systemd/system/brenskal-tunnel@.service"
ETC="$DEST/etc/brenskal-tunnel"
have_systemd() { [ -z "$DEST" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; }

if [ "$UNINSTALL" -eq 1 ]; then
  if [ -z "$DEST" ]; then
    running=""
    if have_systemd; then
      running="$(systemctl list-units --no-legend --plain --state=active 'brenskal-tunnel@*' 2>/dev/null |
                 awk '{print $1}')"
    fi
    if [ -x "$BIN" ] && "$BIN" status 2>/dev/null | grep -qxE 'STARTING|RUNNING|STOPPING'; then
      running="$running${running:+ }the tunnel of \`brenskal-tunnel start\`"
    fi
    if [ -n "$running" ]; then
      echo "install.sh: a tunnel still runs: $running" >&2
      echo "install.sh: stop it first (systemctl disable --now brenskal-tunnel@NAME, brenskal-tunnel stop)" >&2
      exit 1
    fi
  fi
  # The log is written beside the program, so it goes with it.
  for f in "$BIN" "$DEST$PREFIX/bin/debug.log" "$DEST$PREFIX/bin/debug.log.1" "$MAN" "$UNIT"; do
    if [ -e "$f" ]; then rm -f "$f" && echo "removed $f"; fi
  done
  for f in README.md sample.conf pair-server.conf pair-client.conf; do
    rm -f "$DOC/$f"
  done
  if [ -d "$DOC" ]; then rmdir "$DOC" 2>/dev/null && echo "removed $DOC/"; fi
  if [ -d "$ETC" ]; then
    if rmdir "$ETC" 2>/dev/null; then
      echo "removed $ETC/"
    else
      echo "kept $ETC/ (it holds configurations)"
    fi
  fi
  have_systemd && systemctl daemon-reload
  echo "brenskal-tunnel is uninstalled"
  exit 0
fi

BUILD="${BT_LINUX_BUILD:-$ROOT/build/linux}"
if [ -z "${BT_LINUX_BUILD:-}" ]; then
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v c++ >/dev/null; then
    echo "== set-up (scripts/setup.sh --linux-only)"
    bash "$ROOT/scripts/setup.sh" --linux-only || { echo "install.sh: scripts/setup.sh failed" >&2; exit 1; }
  fi
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    # As run.sh configures it, so the two share the folder.
    out="$(cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBT_MODULES= -DBT_TEST_REGEX= -DBT_BUILD_TESTS=OFF -DBT_BUILD_BENCH=OFF 2>&1)" ||
      { echo "$out"; echo "install.sh: cmake failed" >&2; exit 1; }
  fi
  echo "== build ($BUILD)"
  cmake --build "$BUILD" --target brenskal-tunnel || { echo "install.sh: build failed" >&2; exit 1; }
fi
[ -x "$BUILD/brenskal-tunnel" ] || { echo "install.sh: no program in $BUILD" >&2; exit 1; }

echo "== install (prefix $PREFIX${DEST:+, under $DEST})"
cmake --install "$BUILD" --prefix "$PREFIX" --strip | sed -n 's/^-- \(Installing\|Up-to-date\): /   /p'
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "install.sh: cmake --install failed" >&2; exit 1; }
have_systemd && systemctl daemon-reload

echo "brenskal-tunnel is installed: $BIN"
if [ -f "$UNIT" ]; then
  echo "a tunnel at boot: put its file in /etc/brenskal-tunnel/NAME.conf, then" \
       "systemctl enable --now brenskal-tunnel@NAME"
fi
