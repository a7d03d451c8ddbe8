#!/bin/bash -eu
# Builds the fuzz targets the way OSS-Fuzz and ClusterFuzzLite ask: with
# their compilers and flags ($CC $CXX $CFLAGS $CXXFLAGS), linked with their
# engine ($LIB_FUZZING_ENGINE), into $OUT with a seed corpus
# (fuzz-<target>_seed_corpus.zip, made from examples/), a dictionary and an
# options file for each. Runs from the checkout (the service's WORKDIR) or
# from anywhere when called by its path.
#
# Locally (Tools/fuzz/clusterfuzzlite-check.sh does this, then runs every
# target on its seeds):
#   CC=clang CXX=clang++ CFLAGS="-O1 -gline-tables-only -fsanitize=address,fuzzer-no-link" \
#   CXXFLAGS="$CFLAGS" LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/tmp/out .clusterfuzzlite/build.sh
for variable in CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT; do
  if [ -z "${!variable+set}" ]; then
    echo "build.sh: \$$variable is not set (the fuzzing service sets CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT)" >&2
    exit 2
  fi
done
if [ -f CMakeLists.txt ] && grep -q "project(QuorvelSmm" CMakeLists.txt; then
  source_dir="$PWD"
else
  source_dir="$(cd "$(dirname "$0")/.." && pwd)"
fi
build_dir="${WORK:-$source_dir/build}/clusterfuzzlite"
targets=(boot flashmap hobwalk statuscode scenario)

cmake -S "$source_dir" -B "$build_dir" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DQUORVEL_BUILD_IMAGE=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz-}" fuzz-seeds

mkdir -p "$OUT"
seeds="$build_dir/seeds"
rm -rf "$seeds"
"$build_dir/fuzz/fuzz-seeds" seeds "$source_dir/examples" "$seeds"
for target in "${targets[@]}"; do
  name="fuzz-$target"
  cp "$build_dir/fuzz/$name" "$OUT/"
  cp "$source_dir/fuzz/dict/$target.dict" "$OUT/$name.dict"
  # The limits the project's own runs use (Tools/fuzz/common.sh).
  printf '[libfuzzer]\ndict = %s.dict\nmalloc_limit_mb = 512\ntimeout = 60\n' "$name" >"$OUT/$name.options"
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$seeds/$name" && zip -q -r "$OUT/${name}_seed_corpus.zip" .)
done
echo "build.sh: ${#targets[@]} targets in $OUT"
