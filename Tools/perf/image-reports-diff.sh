#!/usr/bin/env bash
# Runs every example scenario with `quorvel-emu run --image` in two builds
# (before and after a change) and compares what each prints: the JSON
# report, the text report, stderr and the exit code. Addresses of the host
# program itself (a routine of the tool that the module keeps a pointer to)
# differ between any two builds and are the one thing let through: a value
# that differs only where both sides are addresses below the platform's
# fixed memory (0x70000000) and at or above the lowest address either
# build's program is linked at (read from its ELF program headers).
#
#   Tools/perf/image-reports-diff.sh BUILD_BEFORE BUILD_AFTER [EXAMPLES_DIR]
#
# Prints one line per example and exits 1 when any differs.
set -euo pipefail

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
case ${1:-} in
  -h|--help) usage; exit 0 ;;
esac
if [ $# -lt 2 ]; then
  usage >&2
  exit 2
fi
before=$1 after=$2
examples=${3:-$(cd "$(dirname "$0")/../.." && pwd)/examples}
for build in "$before" "$after"; do
  for need in quorvel-emu firmware/QuorvelSmm.efi; do
    if [ ! -e "$build/$need" ]; then
      echo "image-reports-diff: $build has no $need (give a build directory with the image built)" >&2
      exit 2
    fi
  done
done
[ -d "$examples" ] || { echo "image-reports-diff: no examples directory $examples" >&2; exit 2; }

# The lowest address either build's program is linked at (its first
# loadable segment), where the host-program addresses begin.
program_low=$(python3 - "$before/quorvel-emu" "$after/quorvel-emu" <<'PY'
import struct, sys
lows = []
for path in sys.argv[1:]:
    data = open(path, "rb").read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] != 2:
        sys.exit(f"image-reports-diff: {path} is not a 64-bit ELF program")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads = [struct.unpack_from("<IIQQ", data, phoff + i * phentsize) for i in range(phnum)]
    lows.append(min(vaddr for kind, _, _, vaddr in loads if kind == 1))
print(min(lows))
PY
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differ=0
count=0
for scenario in "$examples"/*.toml; do
  name=$(basename "$scenario" .toml)
  count=$((count + 1))
  for side in before after; do
    build=$before
    [ "$side" = after ] && build=$after
    set +e
    "$build/quorvel-emu" run --json --image "$build/firmware/QuorvelSmm.efi" "$scenario" >"$work/$name.$side.json" 2>"$work/$name.$side.err"
    echo "json $?" >"$work/$name.$side.rc"
    "$build/quorvel-emu" run --image "$build/firmware/QuorvelSmm.efi" "$scenario" >"$work/$name.$side.txt" 2>>"$work/$name.$side.err"
    echo "text $?" >>"$work/$name.$side.rc"
    set -e
    # The build directory is named in messages about the image file.
    sed -i "s|$build|BUILD|g" "$work/$name.$side.err" "$work/$name.$side.txt" "$work/$name.$side.json"
  done
  if python3 - "$work/$name" "$program_low" <<'PY'
import re, sys
stem = sys.argv[1]
program_low = int(sys.argv[2])
def read(side, ext):
    return open(f"{stem}.{side}.{ext}", encoding="utf-8", errors="replace").read()
def host_address(text):
    value = int(text, 16)
    return program_low <= value < 0x70000000
number = re.compile(r"0x[0-9A-Fa-f]+")
def same(a, b):
    ta, tb = number.split(a), number.split(b)
    na, nb = number.findall(a), number.findall(b)
    if ta != tb or len(na) != len(nb):
        return False
    return all(x == y or (host_address(x) and host_address(y)) for x, y in zip(na, nb))
ok = all(same(read("before", ext), read("after", ext)) for ext in ("json", "txt", "err", "rc"))
sys.exit(0 if ok else 1)
PY
  then
    echo "same     $name"
  else
    echo "DIFFERS  $name (diff $work/$name.before.* $work/$name.after.*)"
    differ=1
  fi
done
[ "$count" -gt 0 ] || { echo "image-reports-diff: no *.toml in $examples" >&2; exit 2; }
if [ "$differ" -ne 0 ]; then
  trap - EXIT
  echo "image-reports-diff: reports differ; the outputs are kept in $work" >&2
  exit 1
fi
echo "image-reports-diff: all $count examples print the same (host-program addresses aside)"
