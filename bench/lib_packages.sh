# shellcheck shell=bash
# Debian packages for the benchmarks that need more than the test command
# installs. Source it, then:
#
#   bt_bench_install PKG...     # installs the ones missing, and only those
#
# iperf3's package would otherwise ask whether to start a system-wide server.
# Fails (status 1) with a line naming the packages when they cannot be had.

bt_bench_install() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing ${missing[*]}"
  echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
  { DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"; }; } >/dev/null ||
    { echo "cannot install ${missing[*]}"; return 1; }
}
