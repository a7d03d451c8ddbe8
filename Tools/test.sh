#!/usr/bin/env bash
# Builds every configuration and runs every test (g++ host build, the
# sanitizer build, the clang host build), then the fuzz targets' short check
# (Tools/fuzz/ci.sh) and the ClusterFuzzLite build checked as the service
# would run it (Tools/fuzz/clusterfuzzlite-check.sh). Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
Tools/install-deps.sh
jobs="$(nproc)"

for preset in host host-sanitize host-clang; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz: build, regressions and a short run of every target"
Tools/fuzz/ci.sh

echo "== ClusterFuzzLite: build.sh with the service's variables, every target on its seeds"
JOBS="$jobs" Tools/fuzz/clusterfuzzlite-check.sh
