#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/*_fuzz.cpp (or the ones named on the
# command line, e.g. "scripts/fuzz.sh obf_chain") with clang, ASan and UBSan
# into build/fuzz/, and runs each for a short while.
#
# Each target names what it links in comment lines of its own source:
#   // fuzz-sources: src/device/obf_chain.cpp src/base/*.cpp ...   (globs, from the repo root)
#   // fuzz-libs: -lcrypto -lpthread
# Sources ending in _windows.cpp are left out. A dictionary fuzz/<target>.dict
# is used when present, and so are seed inputs fuzz/<target>.seeds (see
# below). Sources are compiled once for all targets. The corpus grows in
# build/fuzz/corpus/<target> across runs; crashes land in
# build/fuzz/artifacts/<target>/.
#
# Environment:
#   FUZZ_SECONDS  run time per target (default 20; 0 builds only)
#   FUZZ_JOBS     parallel fuzzing processes per target (default 1)
#   CXX           compiler (default clang++)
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
CXX="${CXX:-clang++}"
NPROC="$(nproc 2>/dev/null || echo 2)"

FLAGS=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/src")

cd "$ROOT"

targets=()
if (($# > 0)); then
  for name in "$@"; do
    name="${name%.cpp}"
    name="${name#fuzz/}"
    name="${name%_fuzz}"
    [[ -f "fuzz/${name}_fuzz.cpp" ]] || { echo "no fuzz target fuzz/${name}_fuzz.cpp" >&2; exit 2; }
    targets+=("fuzz/${name}_fuzz.cpp")
  done
else
  shopt -s nullglob
  targets=(fuzz/*_fuzz.cpp)
  shopt -u nullglob
fi
((${#targets[@]} > 0)) || { echo "no fuzz targets in fuzz/" >&2; exit 2; }

# The value of a "// fuzz-<key>:" line, or nothing.
directive() {
  sed -n "s|^// fuzz-$2:[[:space:]]*||p" "$1" | head -n 1
}

# The sources of a target, one per line (globs expanded from the repo root).
target_sources() {
  local src="$1" pattern f
  for pattern in $(directive "$src" sources); do
    for f in $pattern; do
      [[ -f "$f" ]] || { echo "$src: no source matches $pattern" >&2; return 1; }
      [[ "$f" == *_windows.cpp ]] && continue
      echo "$f"
    done
  done
  echo "$src"
}

object_of() { echo "$OUT/obj/$(echo "$1" | tr / _).o"; }

# Compiles every source of every target once, in parallel: the targets share
# most of the engine, and the flags are the same for all of them. Goes
# through ccache when it is installed, so unchanged sources cost nothing on
# the next run.
compile_all() {
  local cc=("$CXX")
  command -v ccache >/dev/null && cc=(ccache "$CXX")
  : "${CCACHE_BASEDIR:=$ROOT}"
  export CCACHE_BASEDIR
  mkdir -p "$OUT/obj"
  sort -u | xargs -P "$NPROC" -I{} bash -c \
    'o="$1/$(echo "$2" | tr / _).o"; exec "${@:3}" -c "$2" -o "$o"' _ \
    "$OUT/obj" {} "${cc[@]}" "${FLAGS[@]}"
}

link() {
  local src="$1" name="$2" objs=() f
  while read -r f; do objs+=("$(object_of "$f")"); done < <(target_sources "$src")
  # shellcheck disable=SC2046 # the libs line is a list of flags
  "$CXX" "${FLAGS[@]}" "${objs[@]}" $(directive "$src" libs) -o "$OUT/$name"
}

failed=()
all_sources=()
for src in "${targets[@]}"; do
  if ! list="$(target_sources "$src")"; then
    failed+=("$(basename "$src" .cpp) (sources)")
    continue
  fi
  mapfile -t -O "${#all_sources[@]}" all_sources <<<"$list"
done
echo "== compiling ${#all_sources[@]} source references"
if ! printf '%s\n' "${all_sources[@]}" | compile_all; then
  echo "fuzzing FAILED: compilation (see above)" >&2
  exit 1
fi

for src in "${targets[@]}"; do
  name="$(basename "$src" .cpp)"
  echo "== linking $name"
  if ! link "$src" "$name"; then
    failed+=("$name (build)")
    continue
  fi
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
echo "fuzzing OK: ${#targets[@]} target(s)"
