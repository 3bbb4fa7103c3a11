# The frame every end-to-end script shares: failed checks are counted and
# the script goes on, so one run shows every broken check; the clean-up runs
# once however the script ends; the last line is the verdict. Source this
# file (bash) first:
#
#   . tests/e2e/lib_check.sh
#   cleanup() { ...; bt_failed && bt_show_logs "$W/debug.log"; rm -rf "$W"; }
#   bt_on_exit cleanup
#   step "ping"                               # "== ping (12s)"
#   ping -c1 "$addr" >/dev/null || fail "no reply from $addr"
#   bt_verdict tunnel_e2e                     # "tunnel_e2e: ok" or exit 1

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "skip: a library for the other end-to-end scripts"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "== $* (${SECONDS}s)"; }

# bt_on_exit FUNCTION: FUNCTION runs once when the script ends, on exit, on
# Ctrl-C or on SIGTERM, with BT_EXIT_STATUS set to the status the script
# ends with (130 and 143 for the signals), which it then exits with.
bt_on_exit() {
  BT_ON_EXIT="$1"
  trap _bt_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
_bt_exit() {
  BT_EXIT_STATUS=$?
  trap - EXIT
  "$BT_ON_EXIT"
  exit "$BT_EXIT_STATUS"
}

# bt_failed: true when a check failed or the script is ending on an error,
# which is when a clean-up shows the logs.
bt_failed() { [ "$failures" -gt 0 ] || [ "${BT_EXIT_STATUS:-0}" -ne 0 ]; }

# bt_hide_keys: replaces secret values in `get` output by "(hidden)".
bt_hide_keys() { sed -E 's/^(private_key|preshared_key)=.*/\1=(hidden)/'; }

# bt_show_logs FILE...: the last 40 lines of each FILE that is not empty,
# without carriage returns and with key lines hidden.
bt_show_logs() {
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "--- last lines of $f"
    tail -n 40 "$f" | tr -d '\r' | bt_hide_keys
  done
}

# bt_find_program [BINARY | BUILD_DIR]: sets BT_PROGRAM to the native
# brenskal-tunnel to test: the argument (a binary, or a build folder that
# holds one), else the one in $BT_LINUX_BUILD (build/linux by default).
# Exits 77 (skip) when there is none.
bt_find_program() {
  local target="${1:-${BT_LINUX_BUILD:-$(dirname "${BASH_SOURCE[0]}")/../../build/linux}}"
  [ -d "$target" ] && target="$target/brenskal-tunnel"
  [ -x "$target" ] || { echo "skip: no brenskal-tunnel binary at $target"; exit 77; }
  BT_PROGRAM="$target"
}

# bt_verdict NAME: "NAME: ok (Ns)" and status 0, or the number of failed
# checks and status 1.
bt_verdict() {
  if [ "$failures" -gt 0 ]; then
    echo "$1: $failures failure(s)"
    exit 1
  fi
  echo "$1: ok (${SECONDS}s)"
  exit 0
}
