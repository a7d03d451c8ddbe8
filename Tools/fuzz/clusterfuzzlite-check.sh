#!/usr/bin/env bash
# Checks .clusterfuzzlite/build.sh as the fuzzing service would run it: with
# the service's variables set (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, as project.yaml asks), then runs every built
# target once over its seed corpus. Fails when the build fails, a target,
# dictionary, options file or corpus is missing, or a seed crashes.
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."
out="${CFL_OUT:-build/clusterfuzzlite-out}"
work="${CFL_WORK:-build}"
export CC=clang CXX=clang++
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
export OUT="$PWD/$out" WORK="$PWD/$work"
rm -rf "$OUT"
.clusterfuzzlite/build.sh

failed=0
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
for target in boot flashmap hobwalk statuscode scenario; do
  name="fuzz-$target"
  for file in "$name" "$name.dict" "$name.options" "${name}_seed_corpus.zip"; do
    [ -e "$OUT/$file" ] || { echo "FAIL $name: build.sh left no $file in \$OUT"; failed=1; continue 2; }
  done
  mkdir -p "$corpus/$name"
  unzip -q -o "$OUT/${name}_seed_corpus.zip" -d "$corpus/$name"
  seeds=$(find "$corpus/$name" -type f | wc -l)
  if [ "$seeds" -eq 0 ]; then
    echo "FAIL $name: an empty seed corpus"
    failed=1
  elif "$OUT/$name" -runs=0 -dict="$OUT/$name.dict" -artifact_prefix="$corpus/" "$corpus/$name" >"$corpus/$name.log" 2>&1; then
    echo "$name: $seeds seeds run clean"
  else
    echo "FAIL $name: a seed crashes"
    grep -E '==[0-9]+==ERROR|runtime error|^SUMMARY' "$corpus/$name.log" | head -5
    failed=1
  fi
done
exit "$failed"
