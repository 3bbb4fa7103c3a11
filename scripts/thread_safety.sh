#!/usr/bin/env bash
# Builds the engine and the program (src/, no tests) with clang and its
# thread-safety analysis as errors, into build/thread-safety/. A field
# marked GUARDED_BY touched without its lock, a REQUIRES function called
# without the lock, or locks taken against the written order fail this
# stage; the gcc builds ignore the attributes (base/thread_annotations.h).
#
# Environment: CXX, CC (default clang++, clang).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/thread-safety"
cd "$ROOT"
# -beta adds the checks of the written lock order (ACQUIRED_AFTER).
FLAGS="-Wthread-safety -Wthread-safety-beta -Werror"

command -v "${CXX:-clang++}" >/dev/null || { echo "no ${CXX:-clang++}: run scripts/setup.sh" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The analysis is done by the front end: no optimisation, no debug
# information, so that the tree builds quickly.
cmake -S "$ROOT" -B "$OUT" -G Ninja "${launcher[@]}" \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_C_COMPILER="${CC:-clang}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DBT_BUILD_TESTS=OFF -DBT_BUILD_BENCH=OFF >"$OUT.cmake.log" 2>&1 \
  || { cat "$OUT.cmake.log"; exit 1; }
cmake --build "$OUT"

# The probe holds one fault of each kind; each must be reported, or the
# analysis is not doing its work (a flag lost, a lock type unannotated).
probe="$ROOT/tests/thread_safety/unguarded_probe.cpp"
if out="$("${CXX:-clang++}" -std=c++20 -I"$ROOT/src" $FLAGS -fsyntax-only "$probe" 2>&1)"; then
  echo "thread-safety: $probe compiled, but it touches guarded state without its lock" >&2
  exit 1
fi
for want in "reading variable 'value' requires holding mutex" \
            "calling function 'IncrementLocked' requires holding mutex" \
            "mutex 'first' must be acquired before 'second'"; do
  grep -qF "$want" <<<"$out" || { echo "$out"; echo "thread-safety: the probe was not rejected for: $want" >&2; exit 1; }
done
echo "thread-safety: the engine builds with clang -Wthread-safety -Werror"
