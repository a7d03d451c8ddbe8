#!/usr/bin/env bash
# Writes the order in which quorvel-emu's link lays out its functions
# (Tools/quorvel-emu/startup-order.txt, lld's --symbol-ordering-file): the
# functions of the program that `run -q` and then `--version` execute, in
# the order callgrind first meets them (an image run does not run under
# valgrind: its arena's traps and system-call filter need the real CPU).
# Laid out together at the start of the code, the code of a run lies in a
# few 64 KiB stretches of the program file instead of being spread over all
# of them, and the kernel maps it with fewer page faults
# (docs/performance.md, "Process start-up").
# Functions the order names that a later build no longer has are skipped by
# the linker; run this again after larger changes to the start-up path.
#
# Usage: Tools/perf/startup-order.sh BUILD_DIR [OUTPUT]
#   BUILD_DIR  a build with quorvel-emu and its host module object
#              (build/bench)
#   OUTPUT     default: Tools/quorvel-emu/startup-order.txt of this checkout
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  { [ $# -ge 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; } && exit 0
  exit 2
fi
build="$1"
output="${2:-$root/Tools/quorvel-emu/startup-order.txt}"
emu="$build/quorvel-emu"
[ -x "$emu" ] || { echo "startup-order: $build has no quorvel-emu (cmake --build $build --target quorvel-emu)" >&2; exit 2; }
. "$root/Tools/perf/build-of-checkout.sh"
require_build_of_checkout startup-order "$build" "$root"
command -v valgrind >/dev/null || { echo "startup-order: needs valgrind (Debian package valgrind)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
runs=("run -q" "--version")
for index in "${!runs[@]}"; do
  # shellcheck disable=SC2086
  if ! valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$index.out" "$emu" ${runs[$index]} \
      >"$work/$index.stdout" 2>"$work/$index.log"; then
    echo "startup-order: quorvel-emu ${runs[$index]} failed under valgrind:" >&2
    tail -5 "$work/$index.log" >&2
    exit 1
  fi
done
emu_real="$(readlink -f "$emu")"
python3 - "$emu_real" "$output" "$work"/0.out "$work"/1.out <<'PY'
import re
import sys

program, output, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
order, seen = [], set()
for path in profiles:
    objects, functions = {}, {}
    current_object = called_object = None
    for line in open(path, encoding="utf-8", errors="replace"):
        match = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not match:
            continue
        kind, number, name = match.groups()
        if kind in ("ob", "cob"):
            if name is not None:
                objects[number] = name
            if kind == "ob":
                current_object = objects.get(number)
            else:
                called_object = objects.get(number)
            continue
        if name is not None:
            functions[number] = name
        owner = current_object if kind == "fn" else (called_object or current_object)
        if kind == "cfn":
            called_object = None
        symbol = re.sub(r"'\d+$", "", functions.get(number, ""))
        if owner == program and symbol and not symbol.startswith(("0x", "(")) and symbol not in seen:
            seen.add(symbol)
            order.append(symbol)
if len(order) < 100:
    sys.exit(f"startup-order: only {len(order)} functions of {program} in the profiles; nothing written")
with open(output, "w", encoding="utf-8") as out:
    out.write("# quorvel-emu's functions in the order run -q and then --version first run them\n")
    out.write("# (lld --symbol-ordering-file). Written by Tools/perf/startup-order.sh; do not edit.\n")
    out.write("\n".join(order) + "\n")
print(f"startup-order: {len(order)} functions written to {output}")
PY
