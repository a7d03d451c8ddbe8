#!/usr/bin/env bash
# What `quorvel-emu check` costs per [[hob]] table, in instructions (valgrind's
# callgrind, so the figure does not depend on the machine): two scenarios with
# N and 2N [[hob]] tables are checked, and (cost(2N) - cost(N)) / N is the
# cost of one table, the fixed cost of the process (start-up, the rest of the
# scenario) taken out. The tables cycle through four shapes: a GUID HOB with
# hex data, a size and typed values; a platform-information HOB with its
# fields; a debug-level HOB; a raw HOB.
# Usage: Tools/perf/check-hob-cost.sh [BUILD_DIR] [N]
# BUILD_DIR defaults to build/host, N to 200.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/host}" && pwd)
count=${2:-200}
emu=$build/quorvel-emu
[[ -x $emu ]] || { echo "no quorvel-emu in $build" >&2; exit 2; }
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "N must be a positive number of tables, not '$count'" >&2; exit 2; }
# The figure is for this checkout's code, built optimised and without
# sanitizers: any other build says nothing about it.
cache=$build/CMakeCache.txt
[[ -f $cache ]] || { echo "$build has no CMakeCache.txt: not a CMake build directory" >&2; exit 2; }
. "$root/Tools/perf/build-of-checkout.sh"
require_build_of_checkout check-hob-cost "$build" "$root"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")
if [[ $type != Release && $type != RelWithDebInfo ]]; then
  echo "$build is a '${type:-default}' build; measure an optimised one (Release or RelWithDebInfo)" >&2
  exit 2
fi
if grep -q '^QUORVEL_SANITIZE:BOOL=ON' "$cache"; then
  echo "$build is a sanitizer build; measure one without sanitizers" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes a scenario of $1 [[hob]] tables to $2.
scenario() {
  local tables=$1 file=$2 i
  {
    echo 'name = "hob-cost"'
    for ((i = 0; i < tables; i++)); do
      case $((i % 4)) in
        0) printf '\n[[hob]]\ntype = "guid"\nguid = "gBootTimestampHobGuid"\ndata = "01 00 00 00 %02X 00 00 00"\nsize = 24\nvalues = [{ offset = 8, u64 = 0x%X }, { offset = 16, bytes = "AA BB" }]\n' $((i % 256)) $((i + 1)) ;;
        1) printf '\n[[hob]]\ntype = "platform-info"\ninfo_word = 0x%X\ninfo_byte = 0x%X\ninfo_pair = [0x33333333, 0x%X]\n' $((i + 1)) $((i % 256)) $i ;;
        2) printf '\n[[hob]]\ntype = "debug-level"\nlevel = 0x%X\n' $((0x80000040 + i)) ;;
        3) printf '\n[[hob]]\ntype = "raw"\ndata = "FE FF 10 00 00 00 00 00 %02X 01 02 03 04 05 06 07"\n' $((i % 256)) ;;
      esac
    done
  } >"$file"
}

# Instructions of one `check` of $1, after checking that it passes.
cost() {
  local file=$1 out
  out=$("$emu" check "$file" 2>&1) || { echo "check of the generated scenario failed: $out" >&2; exit 1; }
  [[ $out == ok ]] || { echo "check printed '$out', not 'ok'" >&2; exit 1; }
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$emu" check "$file" >/dev/null 2>"$work/cg.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log"
}

scenario "$count" "$work/n.toml"
scenario $((2 * count)) "$work/2n.toml"
single=$(cost "$work/n.toml")
double=$(cost "$work/2n.toml")
[[ -n $single && -n $double ]] || { echo "callgrind gave no instruction count" >&2; exit 1; }
if ((double <= single)); then
  echo "checking $((2 * count)) tables ($double instructions) cost no more than $count ($single): nothing measured" >&2
  exit 1
fi
echo "check, $count [[hob]] tables:   $single instructions"
echo "check, $((2 * count)) [[hob]] tables:   $double instructions"
echo "per [[hob]] table:         $(((double - single) / count)) instructions"
