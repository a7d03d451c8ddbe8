#!/usr/bin/env bash
# Checks a QuorvelSmm.efi image with the public binutils/LLVM tools: PE32+ for
# x86-64, the EFI runtime-driver subsystem, base relocations, no imports, no
# TLS, no section both writable and executable, and no undefined symbol left
# in the objects it was linked from. Prints the image size and its sections.
#
# Usage: check-image.sh IMAGE OBJDIR [--budget FILE LOADED WRITABLE] [--companion DEBUG_IMAGE]
# With --budget the image must also fit: at most FILE bytes of file (what the
# firmware volume carries), LOADED bytes of SizeOfImage (what loading it takes
# from SMRAM) and WRITABLE bytes in writable sections (the module's state).
# With --companion, DEBUG_IMAGE must be the same image with DWARF: the same
# entry point and, for every section the image loads, the same address, size
# and bytes, so that what a debugger or a coverage map says of the companion
# holds for the image.
set -euo pipefail
usage() { echo "usage: check-image.sh IMAGE OBJDIR [--budget FILE LOADED WRITABLE] [--companion DEBUG_IMAGE]" >&2; exit 2; }
[ $# -ge 2 ] || usage
image="$1"
objdir="$2"
shift 2
budget=()
companion=""
while [ $# -gt 0 ]; do
  case "$1" in
    --budget) [ $# -ge 4 ] || usage; budget=("$2" "$3" "$4"); shift 4 ;;
    --companion) [ $# -ge 2 ] || usage; companion="$2"; shift 2 ;;
    *) usage ;;
  esac
done
fail() { echo "check-image: $image: $*" >&2; exit 1; }

headers="$(objdump -p "$image")"
grep -q "file format pei-x86-64" <<<"$headers" || fail "not read as pei-x86-64"
grep -Eq "^Magic[[:space:]]+020b" <<<"$headers" || fail "not PE32+ (optional-header magic 0x20b)"
grep -Eq "^Subsystem[[:space:]]+0000000c" <<<"$headers" || fail "subsystem is not EFI runtime driver (12)"
# Relocatable: never linked for a fixed address, and every absolute address
# the objects hold in loaded sections (DWARF sections are not loaded) has a
# DIR64 entry in the base-relocation directory. An image that holds no
# absolute address has nothing to relocate and an empty directory.
! grep -q "relocations stripped" <<<"$headers" || fail "linked for a fixed address (relocations stripped)"
absolute=0
for o in "$objdir"/*.obj; do
  n=$(llvm-objdump -r "$o" | awk '/^RELOCATION RECORDS FOR/ {loaded = ($4 !~ /^\[\.debug/)}
                                   loaded && / IMAGE_REL_AMD64_ADDR64 / {n++} END {print n + 0}')
  absolute=$((absolute + n))
done
fixups=$(grep -c " DIR64$" <<<"$headers" || true)
if [ "$absolute" -gt 0 ] && [ "$fixups" -eq 0 ]; then
  fail "the objects hold $absolute absolute addresses but the image has no base-relocation directory"
fi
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
echo "$(basename "$image"): PE32+ x86-64, EFI runtime driver, relocatable ($fixups DIR64 fixups), no imports, $size bytes"
objdump -h "$image" | awk '/^ *[0-9]+ /{print $2, $3}' | while read -r name hex; do
  printf "  %-16s %7d bytes\n" "$name" $((16#$hex))
done

if [ ${#budget[@]} -eq 3 ]; then
  loaded=$((16#$(awk '/^SizeOfImage/ {print $2}' <<<"$headers")))
  writable=0
  while read -r hex; do
    writable=$((writable + 16#$hex))
  done < <(objdump -h "$image" | awk '/^ *[0-9]+ /{size=$3; getline; if ($0 !~ /READONLY/) print size}')
  echo "  budget: file $size of ${budget[0]}, loaded $loaded of ${budget[1]}, writable $writable of ${budget[2]} bytes"
  [ "$size" -le "${budget[0]}" ] || fail "over budget: $size bytes of file, at most ${budget[0]}"
  [ "$loaded" -le "${budget[1]}" ] || fail "over budget: $loaded bytes loaded (SizeOfImage), at most ${budget[1]}"
  [ "$writable" -le "${budget[2]}" ] || fail "over budget: $writable writable bytes, at most ${budget[2]}"
fi

if [ -n "$companion" ]; then
  # Every section the image loads, as "name virtual-address virtual-size
  # characteristics file-offset raw-size", DWARF sections left out.
  sections() {
    llvm-readobj --sections "$1" | awk '
      /Name:/ {name = $2} /VirtualSize:/ {vsize = $2} /VirtualAddress:/ {va = $2}
      /RawDataSize:/ {raw = $2} /PointerToRawData:/ {off = $2}
      /Characteristics \[/ {print name, va, vsize, $3, off, raw}' | grep -v '^\.debug_' || true
  }
  mine="$(sections "$image")"
  theirs="$(sections "$companion")"
  ! llvm-objdump -h "$image" | grep -q ' \.debug_' || fail "carries DWARF sections; the shipped image is the stripped companion"
  llvm-objdump -h "$companion" | grep -q ' \.debug_info ' || fail "the companion $companion carries no DWARF"
  [ "$(cut -d' ' -f1-4 <<<"$mine")" = "$(cut -d' ' -f1-4 <<<"$theirs")" ] || fail "loaded sections differ from the companion $companion:
$(diff <(cut -d' ' -f1-4 <<<"$mine") <(cut -d' ' -f1-4 <<<"$theirs") || true)"
  entry() { objdump -p "$1" | awk '/^AddressOfEntryPoint/ {print $2}'; }
  [ "$(entry "$image")" = "$(entry "$companion")" ] || fail "entry point differs from the companion's"
  # The bytes the loader maps: the raw data up to the virtual size (what lies
  # past the raw data is zero in both).
  bytes() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
  while read -r name _ vsize _ off raw; do
    count=$(( vsize < raw ? vsize : raw ))
    read -r _ _ _ _ off2 _ < <(grep "^$name " <<<"$theirs")
    cmp -s <(bytes "$image" $((off)) $count) <(bytes "$companion" $((off2)) $count) \
      || fail "section $name differs from the companion's"
  done <<<"$mine"
  echo "  companion $(basename "$companion"): the same $(wc -l <<<"$mine") loaded sections, byte for byte, and the same entry point"
fi
