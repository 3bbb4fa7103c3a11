#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/*_fuzz.cpp (or the ones named on the
# command line, e.g. "scripts/fuzz.sh obf_chain") with clang, ASan and UBSan
# into build/fuzz/, and runs each for a short while.
#
# The build is the CMake tree with BT_FUZZ=ON: fuzz/CMakeLists.txt names the
# modules each target links. A dictionary fuzz/<target>.dict is used when
# present, and so are seed inputs fuzz/<target>.seeds (see below). The corpus
# grows in build/fuzz/corpus/<target> across runs; crashes land in
# build/fuzz/artifacts/<target>/.
#
# Environment:
#   FUZZ_SECONDS  run time per target (default 20; 0 builds only)
#   FUZZ_JOBS     parallel fuzzing processes per target (default 1)
#   CXX, CC       compilers (default clang++, clang)
#
# The quick default is a smoke run for every change. Before a release, or after
# touching a parser, run each target for longer with several workers, e.g.
#   FUZZ_SECONDS=1800 FUZZ_JOBS=4 scripts/fuzz.sh
# and keep build/fuzz/corpus between runs so each run starts where the last
# one stopped.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/fuzz"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-20}"
JOBS="${FUZZ_JOBS:-1}"
NPROC="$(nproc 2>/dev/null || echo 2)"

cd "$ROOT"

names=()
if (($# > 0)); then
  for name in "$@"; do
    name="${name%.cpp}"
    name="${name#fuzz/}"
    name="${name%_fuzz}"
    [[ -f "fuzz/${name}_fuzz.cpp" ]] || { echo "no fuzz target fuzz/${name}_fuzz.cpp" >&2; exit 2; }
    names+=("${name}_fuzz")
  done
else
  shopt -s nullglob
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
  shopt -u nullglob
fi
((${#names[@]} > 0)) || { echo "no fuzz targets in fuzz/" >&2; exit 2; }

# Through ccache when it is installed, so unchanged sources cost nothing on
# the next run. -O1 with assertions on: the checks are worth having here.
launcher=()
if command -v ccache >/dev/null; then
  : "${CCACHE_BASEDIR:=$ROOT}"
  export CCACHE_BASEDIR
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "== configure $OUT"
if ! cmake -S "$ROOT" -B "$OUT" -G Ninja "${launcher[@]}" \
     -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_C_COMPILER="${CC:-clang}" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
     -DBT_FUZZ=ON -DBT_SANITIZE=address,undefined \
     -DBT_BUILD_TESTS=OFF -DBT_BUILD_BENCH=OFF >"$OUT.cmake.log" 2>&1; then
  cat "$OUT.cmake.log" >&2
  echo "fuzzing FAILED: configure (see above)" >&2
  exit 1
fi
echo "== building ${names[*]}"
if ! cmake --build "$OUT" -j "$NPROC" --target "${names[@]}"; then
  echo "fuzzing FAILED: build (see above)" >&2
  exit 1
fi

failed=()
for name in "${names[@]}"; do
  ((SECONDS_PER_TARGET > 0)) || continue

  corpus="$OUT/corpus/$name"
  artifacts="$OUT/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  # Seeds: fuzz/<target>.seeds holds one input per line in hex ("#" lines
  # are comments), for inputs the fuzzer would take long to find alone.
  if [[ -f "fuzz/$name.seeds" ]]; then
    grep -v '^#' "fuzz/$name.seeds" | grep . | {
      i=0
      while read -r hex; do
        i=$((i + 1))
        perl -e 'print pack("H*", $ARGV[0])' "$hex" >"$corpus/seed-$i"
      done
    }
  fi
  args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f "fuzz/$name.dict" ]] && args+=(-dict="fuzz/$name.dict")
  if ((JOBS > 1)); then
    args+=(-fork="$JOBS")
  fi
  echo "== running $name for ${SECONDS_PER_TARGET}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       ASAN_OPTIONS=detect_leaks=1 \
       "$OUT/$name" "${args[@]}" "$corpus" >"$OUT/$name.log" 2>&1; then
    tail -n 60 "$OUT/$name.log" >&2
    failed+=("$name")
    continue
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$OUT/$name.log" || true
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing FAILED: ${failed[*]} (logs and crashes in $OUT)" >&2
  exit 1
fi
echo "fuzzing OK: ${#names[@]} target(s)"
