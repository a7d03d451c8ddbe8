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
# Where the program is loaded, for compare-outputs.py: the addresses of its
# own globals and code, which move with every build, lie in this range.
python3 - "$emu" >"$out/program-range" <<'EOF'
import struct, sys
with open(sys.argv[1], "rb") as f:
    elf = f.read()
if elf[:4] != b"\x7fELF" or elf[4] != 2:
    sys.exit(f"{sys.argv[1]} is not a 64-bit ELF program")
phoff, = struct.unpack_from("<Q", elf, 0x20)
phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
loads = []
for i in range(phnum):
    kind, _, _, vaddr, _, _, memsz = struct.unpack_from("<IIQQQQQ", elf, phoff + i * phentsize)
    if kind == 1:
        loads.append((vaddr, vaddr + memsz))
print(f"{min(a for a, _ in loads):#x} {max(b for _, b in loads):#x}")
EOF
echo "$count runs written to $out"
