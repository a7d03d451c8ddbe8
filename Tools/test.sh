#!/usr/bin/env bash
# Builds every configuration and runs every test, then the fuzz targets'
# short check (Tools/fuzz/ci.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
Tools/install-deps.sh
jobs="$(nproc)"

for preset in host host-sanitize; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz: build, regressions and a short run of every target"
Tools/fuzz/ci.sh
