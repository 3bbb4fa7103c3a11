#!/usr/bin/env bash
# Builds the unit tests with sanitizers and runs them with ctest:
#
#   scripts/sanitize.sh asan   the whole suite under AddressSanitizer (leaks
#                              included) and UndefinedBehaviorSanitizer,
#                              in build/asan
#   scripts/sanitize.sh tsan   the suites that start threads (the engine's,
#                              the concurrency primitives', the shared
#                              tables', the transports', the control
#                              socket's and the endpoint names') under
#                              ThreadSanitizer, in build/tsan
#
# Every report aborts the test that caused it, so the run passes only when
# the sanitizer is silent. ThreadSanitizer reads scripts/tsan.supp: each
# entry there names a report that is understood and harmless, with its
# reason; add one only with that reason.
#
# The trees are built at -O1 with line tables only (enough for the reports,
# much cheaper than full debug information), without the benchmarks and the
# program, and through ccache when it is installed, so a second run only
# rebuilds what changed.
#
# Environment:
#   BT_SANITIZE_FILTER  ctest -R regex to run a subset (default: all built)
#   BT_SANITIZE_JOBS    parallel builds and tests (default: logical processors)
#
# Exits 0 when clean, 1 on a finding or a failed test, 2 on a build failure.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
MODE="${1:-}"
JOBS="${BT_SANITIZE_JOBS:-$(nproc 2>/dev/null || echo 2)}"

case "$MODE" in
  asan)
    BUILD="$ROOT/build/asan"
    SANITIZE="address,undefined"
    TESTS=""  # every test file
    ;;
  tsan)
    BUILD="$ROOT/build/tsan"
    SANITIZE="thread"
    # Test file names; the rest of the suite starts no threads. A new test
    # file that does belongs here.
    ENGINE='device|peer|pools|datapath|timers|handshake|lifetime|uapi|uapi_linux|uapi_device_linux'
    PRIMITIVES='executor|timer|queue|sync|logger'
    TABLES='allowedips|keypair|ratelimiter|noise'
    SERVICE='endpoint_refresh'
    TESTS="/($ENGINE|$PRIMITIVES|$TABLES|$SERVICE|conn)_test\.cpp\$"
    ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac

launcher=()
if command -v ccache >/dev/null; then
  : "${CCACHE_BASEDIR:=$ROOT}"
  export CCACHE_BASEDIR
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
            -DCMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}")
fi

echo "== configure $BUILD ($SANITIZE)"
# NDEBUG stays off: assertions are checks worth having here too.
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja "${launcher[@]}" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
     -DBT_SANITIZE="$SANITIZE" -DBT_BUILD_BENCH=OFF -DBT_TEST_REGEX="$TESTS" >"$BUILD.cmake.log" 2>&1; then
  cat "$BUILD.cmake.log"
  exit 2
fi
echo "== build bt_tests"
start=$SECONDS
cmake --build "$BUILD" --target bt_tests -j "$JOBS" || exit 2
echo "   built in $((SECONDS - start)) s"

# halt_on_error: the first report ends the test with a failure.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$ROOT/scripts/tsan.supp"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp"

echo "== run"
start=$SECONDS
args=(--test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600)
[ -n "${BT_SANITIZE_FILTER:-}" ] && args+=(-R "$BT_SANITIZE_FILTER")
ctest "${args[@]}"
rc=$?
echo "   ran in $((SECONDS - start)) s"
[ "$rc" -eq 0 ] || exit 1
echo "$MODE: clean"
