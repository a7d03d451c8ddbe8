#!/usr/bin/env bash
# Checks a QuorvelSmm.efi image with the public binutils/LLVM tools: PE32+ for
# x86-64, the EFI runtime-driver subsystem, base relocations, no imports, no
# TLS, no section both writable and executable, and no undefined symbol left
# in the objects it was linked from. Prints the image size and its sections.
set -euo pipefail
image="$1"
objdir="$2"
fail() { echo "check-image: $image: $*" >&2; exit 1; }

headers="$(objdump -p "$image")"
grep -q "file format pei-x86-64" <<<"$headers" || fail "not read as pei-x86-64"
grep -Eq "^Magic[[:space:]]+020b" <<<"$headers" || fail "not PE32+ (optional-header magic 0x20b)"
grep -Eq "^Subsystem[[:space:]]+0000000c" <<<"$headers" || fail "subsystem is not EFI runtime driver (12)"
reloc="$(grep -E "^Entry 5 " <<<"$headers" || true)"
[[ "$reloc" =~ Entry\ 5\ [0-9a-f]+\ ([0-9a-f]+) ]] && [ $((16#${BASH_REMATCH[1]})) -ne 0 ] \
  || fail "no base-relocation directory"
imports="$(grep -E "^Entry 1 " <<<"$headers" || true)"
[[ "$imports" =~ Entry\ 1\ [0-9a-f]+\ ([0-9a-f]+) ]] && [ $((16#${BASH_REMATCH[1]})) -eq 0 ] \
  || fail "has an import directory"
tls="$(grep -E "^Entry 9 " <<<"$headers" || true)"
[[ "$tls" =~ Entry\ 9\ [0-9a-f]+\ ([0-9a-f]+) ]] && [ $((16#${BASH_REMATCH[1]})) -eq 0 ] \
  || fail "has a TLS directory"

# Section flags: nothing may be both writable and executable.
while read -r name flags; do
  if [[ "$flags" == *CODE* || "$flags" == *EXEC* ]] && [[ "$flags" != *READONLY* ]]; then
    fail "section $name is writable and executable"
  fi
done < <(objdump -h "$image" | awk '/^ *[0-9]+ /{name=$2; getline; print name, $0}' | tr -d ',')

# No object may need a symbol that no object of the module defines.
defined="$(for o in "$objdir"/*.obj; do llvm-nm --defined-only "$o" | awk '{print $NF}'; done | sort -u)"
undefined="$(for o in "$objdir"/*.obj; do llvm-nm --undefined-only "$o" | awk '{print $NF}'; done | sort -u)"
outside="$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -v '^$' || true)"
[ -z "$outside" ] || fail "objects need symbols outside the module: $(echo $outside)"

size=$(stat -c %s "$image")
echo "$(basename "$image"): PE32+ x86-64, EFI runtime driver, relocatable, no imports, $size bytes"
objdump -h "$image" | awk '/^ *[0-9]+ /{printf "  %-8s %6d bytes\n", $2, strtonum("0x" $3)}'
