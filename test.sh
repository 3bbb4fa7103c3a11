#!/usr/bin/env bash
# Sets the machine up, builds Linux and Windows, and runs every test stage:
#   1. the native tests (ctest over build/linux; the ones that need root or
#      network namespaces skip themselves when not root),
#   2. the portable tests again as bt_tests.exe under Wine (headless, with a
#      prefix of its own in build/wineprefix),
#   3. script stages: the sanitizer builds (scripts/sanitize.sh: the suite
#      under AddressSanitizer and UndefinedBehaviorSanitizer, the
#      suites that start threads under ThreadSanitizer), scripts/fuzz.sh (a
#      short run), scripts/thread_safety.sh (the engine built with clang's
#      thread-safety analysis as errors), scripts/package.sh (the Debian package and the Windows
#      zip, made and their contents checked) and tests/e2e/*.sh (files named
#      lib*.sh or _*.sh there are helpers for sourcing, not run).
# Ends with one line "N passed, N failed, N skipped" over all stages and a
# non-zero status if anything failed.
#
#   ./test.sh              everything
#   ./test.sh -R REGEX     only tests whose full name (Suite.Test) matches the
#                          extended regex, natively and under Wine, and the
#                          script stages whose name (sanitize/asan,
#                          sanitize/tsan, fuzz, thread-safety, package,
#                          e2e/<file>)
#                          matches
#
# Script-stage contract: a stage is one test; exit 0 passes, 77 skips, any
# other status fails. Stages see BT_ROOT, BT_LINUX_BUILD, BT_WINDOWS_BUILD,
# BT_OPENSSL_ROOT and FUZZ_SECONDS (seconds per fuzz target, default 10) in
# their environment and get BT_STAGE_TIMEOUT seconds each (default 900; the
# sanitizer stages, which build a tree each, BT_SANITIZE_TIMEOUT, default
# 1800).
#
# Developer aids (not for CI): BT_MODULES / BT_TEST_REGEX are handed to CMake
# to build a subset; BT_SKIP_SETUP=1 skips scripts/setup.sh; BT_SANITIZE=0
# leaves the sanitizer stages out.
set -uo pipefail

cd "$(dirname "$(readlink -f "$0")")"
ROOT="$PWD"
FILTER=""

# The usage text is the comment block at the top of this file.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    -R) [ $# -ge 2 ] || { usage >&2; exit 2; }; FILTER="$2"; shift 2 ;;
    -R*) FILTER="${1#-R}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

LINUX_BUILD="$ROOT/build/linux"
WINDOWS_BUILD="$ROOT/build/windows"
LOG_DIR="$ROOT/build/test-logs"
WINE_PREFIX_DIR="$ROOT/build/wineprefix"
STAGE_TIMEOUT="${BT_STAGE_TIMEOUT:-900}"

PASSED=0
FAILED=0
SKIPPED=0
FAILED_STAGES=()
WINE_STARTED=0

finish() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "$WINE_STARTED" -eq 1 ]; then
    WINEPREFIX="$WINE_PREFIX_DIR" wineserver -k >/dev/null 2>&1 || true
  fi
  if [ "$rc" -ne 0 ] && [ "$FAILED" -eq 0 ]; then
    # Stopped from outside (or by a fault of this script): never report success.
    FAILED=$((FAILED + 1))
    FAILED_STAGES+=("test.sh (status $rc)")
  fi
  if [ "${#FAILED_STAGES[@]}" -gt 0 ]; then
    echo "== failed: ${FAILED_STAGES[*]}"
  fi
  echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
  if [ "$FAILED" -gt 0 ]; then exit 1; fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage() { echo; echo "== $* ($(date +%H:%M:%S))"; }
fail_stage() { FAILED=$((FAILED + 1)); FAILED_STAGES+=("$1"); }

mkdir -p "$LOG_DIR"

# --- set-up ------------------------------------------------------------------
if [ "${BT_SKIP_SETUP:-0}" != "1" ]; then
  stage "set-up"
  if ! bash scripts/setup.sh; then
    fail_stage setup
    exit 1
  fi
fi
OPENSSL_ROOT="$(bash scripts/setup.sh --print-openssl-root)" || { fail_stage setup; exit 1; }

# --- builds ------------------------------------------------------------------
CMAKE_COMMON=(-G Ninja "-DBT_MODULES=${BT_MODULES:-}" "-DBT_TEST_REGEX=${BT_TEST_REGEX:-}")
# Five trees of the engine are built per run (two here, two sanitizer trees,
# the fuzz tree): through ccache, with paths taken relative to the checkout
# so that another clone of the tree hits the same entries.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
  # The build folder's own path would otherwise go into every hash of a
  # build with debug information, and no other clone could hit.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  CMAKE_COMMON+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

LINUX_OK=0
stage "build Linux ($LINUX_BUILD)"
# Tests and benchmarks on by name: run.sh configures this folder without them.
if cmake -S "$ROOT" -B "$LINUX_BUILD" "${CMAKE_COMMON[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DBT_BUILD_TESTS=ON -DBT_BUILD_BENCH=ON \
     >"$LOG_DIR/cmake-linux.log" 2>&1 \
   || { cat "$LOG_DIR/cmake-linux.log"; false; }; then
  if cmake --build "$LINUX_BUILD"; then LINUX_OK=1; fi
fi
[ "$LINUX_OK" -eq 1 ] || fail_stage build-linux

WINDOWS_OK=0
stage "build Windows ($WINDOWS_BUILD)"
# The same optimisation as the Linux build but without debug information:
# nothing reads it under Wine, and it costs about a quarter of the compile
# time of every file.
if cmake -S "$ROOT" -B "$WINDOWS_BUILD" "${CMAKE_COMMON[@]}" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
     -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw64.cmake" -DBT_OPENSSL_ROOT="$OPENSSL_ROOT" \
     >"$LOG_DIR/cmake-windows.log" 2>&1 \
   || { cat "$LOG_DIR/cmake-windows.log"; false; }; then
  if cmake --build "$WINDOWS_BUILD"; then WINDOWS_OK=1; fi
fi
[ "$WINDOWS_OK" -eq 1 ] || fail_stage build-windows

# --- native tests ------------------------------------------------------------
# Reads tests= failures= skipped= disabled= of the first <testsuite> element.
junit_attr() {
  awk -v k="$2" '
    /<testsuite/ { on = 1 }
    on && match($0, "(^|[ \t])" k "=\"[0-9]+\"") {
      v = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", v); print v; exit
    }
    on && />/ { exit }' "$1"
}

if [ "$LINUX_OK" -eq 1 ]; then
  stage "native tests (ctest)"
  junit="$LOG_DIR/ctest-junit.xml"
  rm -f "$junit"
  ctest_args=(--test-dir "$LINUX_BUILD" -j2 --output-on-failure --output-junit "$junit")
  [ -n "$FILTER" ] && ctest_args+=(-R "$FILTER")
  ctest "${ctest_args[@]}"
  ctest_rc=$?
  if [ -f "$junit" ]; then
    t=$(junit_attr "$junit" tests); f=$(junit_attr "$junit" failures)
    s=$(junit_attr "$junit" skipped); d=$(junit_attr "$junit" disabled)
    t=${t:-0}; f=${f:-0}; s=${s:-0}; d=${d:-0}
    PASSED=$((PASSED + t - f - s - d)); FAILED=$((FAILED + f)); SKIPPED=$((SKIPPED + s + d))
    [ "$f" -gt 0 ] && FAILED_STAGES+=("ctest")
    if [ "$ctest_rc" -ne 0 ] && [ "$f" -eq 0 ]; then fail_stage "ctest (status $ctest_rc)"; fi
  else
    fail_stage "ctest (no results)"
  fi
fi

# --- portable tests under Wine -----------------------------------------------
# Full test names (Suite.Test) from a gtest --gtest_list_tests listing.
gtest_names() {
  tr -d '\r' | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }'
}
# Counts from a gtest summary: "[  PASSED  ] N tests." and friends.
gtest_count() {
  sed -n "s/^\[  $1 *\] \([0-9][0-9]*\) tests\{0,1\}[.,].*/\1/p" "$2" | tail -n1
}

if [ "$WINDOWS_OK" -eq 1 ]; then
  stage "portable tests under Wine"
  export WINEPREFIX="$WINE_PREFIX_DIR" WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=d;winedbg.exe=d"
  WINE_STARTED=1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating Wine prefix $WINEPREFIX"
    timeout -k 10 600 wineboot -i >"$LOG_DIR/wineboot.log" 2>&1
  fi
  timeout -k 10 120 wineserver -w
  gtest_args=()
  run_wine=1
  if [ -n "$FILTER" ]; then
    names="$(cd "$WINDOWS_BUILD" && timeout -k 10 120 wine ./bt_tests.exe --gtest_list_tests 2>/dev/null \
             | gtest_names | grep -E -- "$FILTER")"
    if [ -z "$names" ]; then
      echo "no Windows test matches $FILTER"
      run_wine=0
    else
      gtest_args+=("--gtest_filter=$(echo "$names" | paste -sd: -)")
    fi
  fi
  if [ "$run_wine" -eq 1 ]; then
    wine_log="$LOG_DIR/wine-tests.log"
    (cd "$WINDOWS_BUILD" && timeout -k 10 1200 wine ./bt_tests.exe "${gtest_args[@]}" 2>&1) \
      | tr -d '\r' | tee "$wine_log"
    wine_rc=${PIPESTATUS[0]}
    p=$(gtest_count PASSED "$wine_log"); f=$(gtest_count FAILED "$wine_log")
    s=$(gtest_count SKIPPED "$wine_log")
    p=${p:-0}; f=${f:-0}; s=${s:-0}
    PASSED=$((PASSED + p)); FAILED=$((FAILED + f)); SKIPPED=$((SKIPPED + s))
    [ "$f" -gt 0 ] && FAILED_STAGES+=("wine")
    if [ "$wine_rc" -ne 0 ] && [ "$f" -eq 0 ]; then fail_stage "wine (status $wine_rc)"; fi
  fi
fi

# --- script stages -------------------------------------------------------------
# Each is one test (exit 0 pass, 77 skip, else fail): a name and the script
# run with bash, with its one argument if any.
STAGE_NAMES=()
STAGE_SCRIPTS=()
STAGE_ARGS=()
add_stage() { STAGE_NAMES+=("$1"); STAGE_SCRIPTS+=("$2"); STAGE_ARGS+=("${3:-}"); }
# The sanitizer builds are two more trees of the whole engine (BT_SANITIZE=0
# leaves them out of a quick local run).
if [ -f scripts/sanitize.sh ] && [ "${BT_SANITIZE:-1}" != "0" ]; then
  add_stage sanitize/asan scripts/sanitize.sh asan
  add_stage sanitize/tsan scripts/sanitize.sh tsan
fi
[ -f scripts/fuzz.sh ] && add_stage fuzz scripts/fuzz.sh
# The engine under clang's thread-safety analysis, as errors.
[ -f scripts/thread_safety.sh ] && add_stage thread-safety scripts/thread_safety.sh
# The Debian package and the Windows zip, made and listed.
[ -f scripts/package.sh ] && add_stage package scripts/package.sh
for f in tests/e2e/*.sh; do
  case "$(basename "$f")" in lib*|_*) continue ;; esac  # sourced helpers
  [ -f "$f" ] && add_stage "e2e/$(basename "$f" .sh)" "$f"
done

export BT_ROOT="$ROOT" BT_LINUX_BUILD="$LINUX_BUILD" BT_WINDOWS_BUILD="$WINDOWS_BUILD"
export BT_OPENSSL_ROOT="$OPENSSL_ROOT" FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
for i in "${!STAGE_NAMES[@]}"; do
  name="${STAGE_NAMES[$i]}"
  cmd=(bash "${STAGE_SCRIPTS[$i]}")
  [ -n "${STAGE_ARGS[$i]}" ] && cmd+=("${STAGE_ARGS[$i]}")
  if [ -n "$FILTER" ] && ! grep -qE -- "$FILTER" <<<"$name"; then continue; fi
  if [ "$LINUX_OK" -ne 1 ]; then
    echo "== $name: not run (no Linux build)"; fail_stage "$name"; continue
  fi
  stage "$name"
  log="$LOG_DIR/${name//\//_}.log"
  limit="$STAGE_TIMEOUT"
  case "$name" in sanitize/*) limit="${BT_SANITIZE_TIMEOUT:-1800}" ;; esac
  timeout -k 10 "$limit" "${cmd[@]}" </dev/null >"$log" 2>&1
  rc=$?
  case "$rc" in
    0) PASSED=$((PASSED + 1)); echo "$name: passed" ;;
    77) SKIPPED=$((SKIPPED + 1)); echo "$name: skipped ($(tail -n1 "$log"))" ;;
    *) cat "$log"; echo "$name: FAILED (status $rc; log $log)"; fail_stage "$name" ;;
  esac
done

[ "$FAILED" -eq 0 ]
