#!/usr/bin/env bash
# Writes what every example scenario (and the embedded default) gives out of
# one build: the text log, the JSON report, the --trace output and the
# trace-event file, with the host build and, when the build has one, the
# firmware image. Run it on two builds and compare the two directories with
# `diff -r`: a change to the platform's speed must leave them byte-identical.
# Usage: Tools/perf/run-outputs.sh BUILD_DIR OUT_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[[ $# -eq 2 ]] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$2
emu=$build/quorvel-emu
[[ -x $emu ]] || { echo "no quorvel-emu in $build" >&2; exit 2; }
mkdir -p "$out"

modes=(host)
image=$build/firmware/QuorvelSmm.efi
[[ -f $image ]] && modes+=(image)

scenarios=(default "$root"/examples/*.toml)
count=0
for scenario in "${scenarios[@]}"; do
  name=$(basename "$scenario" .toml)
  args=()
  [[ $scenario != default ]] && args=("$scenario")
  for mode in "${modes[@]}"; do
    extra=()
    [[ $mode == image ]] && extra=(--image "$image")
    base=$out/$name.$mode
    # Exit codes are part of the outcome: keep them with the output.
    (cd "$root" && "$emu" run --color=never "${extra[@]}" "${args[@]}" >"$base.txt" 2>&1; echo "exit $?" >>"$base.txt") || true
    (cd "$root" && "$emu" run --json "${extra[@]}" "${args[@]}" >"$base.json" 2>&1; echo "exit $?" >>"$base.json") || true
    (cd "$root" && "$emu" run --color=never --trace --trace-events "$base.events.json" "${extra[@]}" "${args[@]}" >"$base.trace" 2>&1; echo "exit $?" >>"$base.trace") || true
    count=$((count + 1))
  done
done
echo "$count runs written to $out"
