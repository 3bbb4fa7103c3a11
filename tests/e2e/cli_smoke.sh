#!/usr/bin/env bash
# Command-line behaviour of the native binary: exit statuses, which stream
# gets what, the key commands, and the "debug.log" beside the executable.
#
#   bash tests/e2e/cli_smoke.sh [BINARY | BUILD_DIR]
#
# Without an argument the binary is taken from $BT_LINUX_BUILD (build/linux
# by default). Exits 0 when everything holds, 77 when there is no binary to
# test, 1 otherwise.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib_check.sh"

bt_find_program "${1:-}"
target="$BT_PROGRAM"

work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
bt_on_exit cleanup
umask 022
# A copy of its own, so that the log lands in a folder this script owns.
cp "$target" "$work/brenskal-tunnel"
bin="$work/brenskal-tunnel"
log="$work/debug.log"

# run STDIN_TEXT COMMAND...: leaves the status in $rc, the streams in $work/out and $work/err.
run() {
  local input="$1"; shift
  printf '%s' "$input" | "$@" >"$work/out" 2>"$work/err"
  rc=${PIPESTATUS[1]}
}
expect() {  # expect WHAT STATUS STDOUT STDERR
  local what="$1"
  [ "$rc" -eq "$2" ] || fail "$what: status $rc, want $2"
  printf '%s' "$3" | cmp -s - "$work/out" || fail "$what: stdout $(od -c "$work/out" | head -5)"
  printf '%s' "$4" | cmp -s - "$work/err" || fail "$what: stderr $(od -c "$work/err" | head -5)"
}

echo "earlier content" >"$log"

# The usage: the program's Linux name on every line of the list, every
# command listed; what NAME stands for follows after a blank line.
run "" "$bin" --help
usage="$(cat "$work/out")
"
expect "--help" 0 "$usage" ""
[ "$(head -n1 "$work/out")" = "Usage:" ] || fail "--help: first line $(head -n1 "$work/out")"
grep -q '^NAME: ' "$work/out" || fail "--help does not say what NAME is"
listed="$(tail -n +2 "$work/out" | sed '/^$/,$d' | awk '{ if ($1 != "brenskal-tunnel") print "bad:" $0; else print $2 }' | tr '\n' ' ')"
[ "$listed" = "start start-stdin stop status show check dpapi-encrypt dpapi-decrypt genkey pubkey genpsk service --help --version " ] ||
  fail "--help lists: $listed"
run "" "$bin" -h
expect "-h" 0 "$usage" ""

# The version: the commit this tree has (when it is a git checkout).
run "" "$bin" --version
[ "$rc" -eq 0 ] && [ ! -s "$work/err" ] || fail "--version: status $rc, stderr $(cat "$work/err")"
version="$(cat "$work/out")"
if [[ "$version" =~ ^brenskal-tunnel\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\ ([0-9a-f]{7,}|unknown),\ linux-[a-z0-9_]+\)$ ]]; then
  commit="${BASH_REMATCH[1]}"
  repo="$(dirname "${BASH_SOURCE[0]}")/../.."
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null || fail "--version names commit $commit, not one of this checkout"
  fi
else
  fail "--version: $version"
fi

run "" "$bin"
expect "no arguments" 2 "" "$usage"
run "" "$bin" Start now
expect "Start" 2 "" "Unknown command: Start
$usage"
run "" "$bin" STOP
expect "STOP" 2 "" "Unknown command: STOP
$usage"
run "" "$bin" start
expect "start without path" 2 "" "Usage: brenskal-tunnel start <config.conf>
"
run "" "$bin" start-stdin
expect "start-stdin with empty input" 1 "" "ERROR: cannot read config from stdin
"
run "" "$bin" service
expect "service without path" 2 "" "Usage: brenskal-tunnel service <config.conf>
"
run "Zm9v*mFy" "$bin" dpapi-decrypt
expect "dpapi-decrypt of bad Base64" 1 "" "ERROR: invalid base64: illegal base64 data at input byte 4
"

# Keys: RFC 7748's first private key (unclamped, blanks around it) gives its
# public key; genkey's key goes through pubkey; bad input is one ERROR line
# that does not repeat it.
run " dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo= "$'\n' "$bin" pubkey
expect "pubkey of a known key" 0 "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=
" ""
run "" "$bin" genkey
key="$(cat "$work/out")"
[ "$rc" -eq 0 ] && [ "${#key}" -eq 44 ] && [ "$(wc -l <"$work/out")" -eq 1 ] || fail "genkey: status $rc, ${#key} characters"
run "$key" "$bin" pubkey
[ "$rc" -eq 0 ] && [ "$(wc -c <"$work/out")" -eq 45 ] && ! grep -qF "$key" "$work/out" || fail "pubkey of genkey's key: status $rc"
run "${key:0:30}" "$bin" pubkey
expect "pubkey of a cut key" 1 "" "ERROR: the private key is not valid Base64
"
run "" "$bin" genpsk
[ "$rc" -eq 0 ] && [ "$(wc -c <"$work/out")" -eq 45 ] && [ "$(cat "$work/out")" != "$key" ] || fail "genpsk: status $rc"

# The log: appended to, one "Started with args" line per run before anything
# else the run logs, each line with the local date and time.
[ "$(head -n1 "$log")" = "earlier content" ] || fail "debug.log was truncated"
tail -n +2 "$log" | grep -Evq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' \
  && fail "log line without date and time: $(cat "$log")"
messages="$(tail -n +2 "$log" | cut -c21-)"
want="Started with args: [$bin --help]
Started with args: [$bin -h]
Started with args: [$bin --version]
Started with args: [$bin]
Started with args: [$bin Start now]
Started with args: [$bin STOP]
Started with args: [$bin start]
Started with args: [$bin start-stdin]
Started with args: [$bin service]
service: missing config path
Started with args: [$bin dpapi-decrypt]
Started with args: [$bin pubkey]
Started with args: [$bin genkey]
Started with args: [$bin pubkey]
Started with args: [$bin pubkey]
Started with args: [$bin genpsk]"
[ "$messages" = "$want" ] || fail "debug.log messages:
$messages
want:
$want"

# A log created by the program itself is rw------- (it may name peers and addresses).
rm -f "$log"
run "" "$bin" Start
[ -f "$log" ] && [ "$(stat -c %a "$log")" = 600 ] || fail "new debug.log mode $(stat -c %a "$log" 2>&1)"

# A log that cannot be opened (a user without write access to the folder)
# is silent for a controller command: its console carries only its result.
# The command is not affected.
rm -f "$log"
mkdir "$log"
run "" "$bin" Start
expect "unopenable log, unknown command" 2 "" "Unknown command: Start
$usage"
run "" "$bin" status
[ -s "$work/err" ] && fail "unopenable log: status wrote to stderr: $(cat "$work/err")"
run "" "$bin" --version
expect "unopenable log, --version" 0 "$version
" ""

bt_verdict cli_smoke
