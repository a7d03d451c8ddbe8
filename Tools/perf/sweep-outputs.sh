#!/usr/bin/env bash
# The fault sweep's output for every example, with the host build and with
# the shipped image, one file per example and build (stdout, stderr and the
# exit code), so that two builds can be compared:
#
#   Tools/perf/sweep-outputs.sh build/before /tmp/before
#   Tools/perf/sweep-outputs.sh build/host /tmp/after
#   diff -r /tmp/before /tmp/after
#
# Usage: Tools/perf/sweep-outputs.sh BUILD_DIR OUT_DIR
# BUILD_DIR is a host build (quorvel-emu and firmware/QuorvelSmm.efi in it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ $# -ne 2 ]; then
  echo "usage: Tools/perf/sweep-outputs.sh BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build="$1"
out="$2"
emu="$build/quorvel-emu"
image="$build/firmware/QuorvelSmm.efi"
[ -x "$emu" ] || { echo "sweep-outputs: no quorvel-emu in $build: build it first (cmake --build --preset host)" >&2; exit 2; }
[ -f "$image" ] || { echo "sweep-outputs: no firmware/QuorvelSmm.efi in $build: the build makes no image" >&2; exit 2; }
mkdir -p "$out"
# The board examples map the example board's flash image.
python3 "$root/examples/board/make-board.py" >/dev/null
cd "$root"
for example in examples/*.toml; do
  name="$(basename "$example" .toml)"
  for kind in host image; do
    args=()
    [ "$kind" = image ] && args=(--image "$image")
    status=0
    "$emu" faults "${args[@]}" "$example" >"$out/$name.$kind.out" 2>"$out/$name.$kind.err" || status=$?
    echo "$status" >"$out/$name.$kind.status"
  done
done
echo "sweep-outputs: $(ls "$out"/*.out | wc -l) sweeps written to $out"
