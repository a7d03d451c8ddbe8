#!/usr/bin/env bash
# Tools/check-image.sh must fail on each regression it guards against. Each
# case links a small image with the firmware tool chain and runs the check on
# it; the check must fail with the expected message (or pass, for the good
# cases that pin the other side of a limit).
set -euo pipefail
check="$1"
clangxx="$2"
lld_link="$3"
work="$4"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

flags=(--target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -O2 -c)
link=("$lld_link" /nologo /entry:_ModuleEntryPoint /nodefaultlib /machine:x64)
status=0

# A table of two function pointers: absolute addresses that need relocations.
cat >table.cpp <<'CPP'
extern "C" int First() { return 1; }
extern "C" int Second() { return 2; }
int (*const kTable[])() = {First, Second};
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *handle, void *) {
  return kTable[reinterpret_cast<unsigned long long>(handle) & 1]();
}
CPP
# Data in a section that the link makes writable and executable.
cat >wx.cpp <<'CPP'
__attribute__((section(".wx"))) int gPatchable = 1;
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *, void *) { return gPatchable; }
CPP
# Writable module state.
cat >data.cpp <<'CPP'
int gCounter = 1;
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *, void *) { return ++gCounter; }
CPP
# A call into another image, through an import library.
cat >import.cpp <<'CPP'
extern "C" __declspec(dllimport) int Elsewhere();
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *, void *) { return Elsewhere(); }
CPP
printf 'LIBRARY other.dll\nEXPORTS\n  Elsewhere\n' >other.def
# An object that needs a symbol no object of the module defines.
cat >undefined.cpp <<'CPP'
extern "C" int NotInTheModule();
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *, void *) { return NotInTheModule(); }
CPP

for source in table wx data import undefined; do
  mkdir -p "obj-$source"
  "$clangxx" "${flags[@]}" "$source.cpp" -o "obj-$source/$source.obj"
done
dlltool="$(command -v llvm-dlltool || command -v llvm-dlltool-14)"
"$dlltool" -m i386:x86-64 -d other.def -l other.lib

# expect NAME pass|fail MESSAGE IMAGE OBJDIR [CHECK OPTIONS...]
expect() {
  local name="$1" want="$2" message="$3" image="$4" objdir="$5" out rc
  shift 5
  set +e
  out="$("$check" "$image" "$objdir" "$@" 2>&1)"
  rc=$?
  set -e
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: the check failed: $out"; status=1
  elif [ "$want" = fail ] && [ $rc -eq 0 ]; then
    echo "FAIL $name: the check passed: $out"; status=1
  elif ! grep -q -- "$message" <<<"$out"; then
    echo "FAIL $name: no \"$message\" in: $out"; status=1
  else
    echo "ok   $name"
  fi
}

"${link[@]}" /subsystem:efi_runtime_driver /dynamicbase /fixed:no /out:table.efi obj-table/table.obj
expect "pointer table, relocatable" pass "relocatable (2 DIR64 fixups)" table.efi obj-table
"${link[@]}" /subsystem:efi_runtime_driver /fixed /out:table-fixed.efi obj-table/table.obj
expect "pointer table, linked for a fixed address" fail "relocations stripped" table-fixed.efi obj-table
"${link[@]}" /subsystem:efi_application /dynamicbase /out:application.efi obj-table/table.obj
expect "EFI application subsystem" fail "subsystem is not EFI runtime driver" application.efi obj-table
"${link[@]}" /subsystem:efi_runtime_driver /dynamicbase /section:.wx,RWE /out:wx.efi obj-wx/wx.obj
expect "writable and executable section" fail "section .wx is writable and executable" wx.efi obj-wx
"${link[@]}" /subsystem:efi_runtime_driver /dynamicbase /out:import.efi obj-import/import.obj other.lib
expect "import from another image" fail "has an import directory" import.efi obj-import
expect "object needing an outside symbol" fail "objects need symbols outside the module: NotInTheModule" \
  table.efi obj-undefined
# The size budget: the limits themselves pass, one byte less fails.
file_size=$(stat -c %s table.efi)
loaded=$((16#$(objdump -p table.efi | awk '/^SizeOfImage/ {print $2}')))
expect "image exactly at its budget" pass "budget: file $file_size of $file_size" table.efi obj-table \
  --budget "$file_size" "$loaded" 0
expect "image file over budget" fail "over budget: $file_size bytes of file" table.efi obj-table \
  --budget $((file_size - 1)) "$loaded" 0
expect "loaded image over budget" fail "over budget: $loaded bytes loaded" table.efi obj-table \
  --budget "$file_size" $((loaded - 1)) 0
"${link[@]}" /subsystem:efi_runtime_driver /dynamicbase /out:data.efi obj-data/data.obj
writable=$((16#$(objdump -h data.efi | awk '$2 == ".data" {print $3}')))
expect "writable data at its budget" pass "writable $writable of $writable" data.efi obj-data --budget 1000000 1000000 "$writable"
expect "writable data over budget" fail "over budget: $writable writable bytes, at most $((writable - 1))" data.efi obj-data \
  --budget 1000000 1000000 $((writable - 1))
# The companion: the image with DWARF, the same loaded bytes. Stripping a
# companion of four loaded sections (like the module's) passes. A companion
# of other code (the same source at -O0), one without DWARF and an image that
# kept its DWARF fail; so does stripping one of three sections, whose headers
# then shrink by a file block and the file offset the debug directory keeps
# in .rdata changes.
cat >companion.cpp <<'CPP'
extern "C" int First() { return 1; }
extern "C" int Second() { return 2; }
int (*const kTable[])() = {First, Second};
int gCalls = 0;
extern "C" unsigned long long __attribute__((ms_abi)) _ModuleEntryPoint(void *handle, void *) {
  ++gCalls;
  return kTable[reinterpret_cast<unsigned long long>(handle) & 1]() + gCalls;
}
CPP
mkdir -p obj-debug obj-debug-o0
"$clangxx" "${flags[@]}" -g -gdwarf-4 companion.cpp -o obj-debug/companion.obj
"$clangxx" "${flags[@]}" -O0 -g -gdwarf-4 companion.cpp -o obj-debug-o0/companion.obj
"$clangxx" "${flags[@]}" -g -gdwarf-4 table.cpp -o obj-debug/table.obj
companion_link=("${link[@]}" /subsystem:efi_runtime_driver /dynamicbase /opt:ref /Brepro /debug:dwarf)
"${companion_link[@]}" /out:companion.efi obj-debug/companion.obj
"${companion_link[@]}" /out:companion-o0.efi obj-debug-o0/companion.obj
"${companion_link[@]}" /out:companion-small.efi obj-debug/table.obj
objcopy_tool="$(command -v llvm-objcopy || command -v llvm-objcopy-14)"
"$objcopy_tool" --strip-all companion.efi stripped.efi
"$objcopy_tool" --strip-all companion-small.efi stripped-small.efi
expect "stripped companion" pass "the same 4 loaded sections, byte for byte" stripped.efi obj-debug --companion companion.efi
expect "companion of other code" fail "differ from the companion" stripped.efi obj-debug --companion companion-o0.efi
expect "companion without DWARF" fail "carries no DWARF" stripped.efi obj-debug --companion stripped.efi
expect "image that kept its DWARF" fail "carries DWARF sections" companion.efi obj-debug --companion companion.efi
expect "stripping moved the sections in the file" fail "section .rdata differs from the companion's" \
  stripped-small.efi obj-debug --companion companion-small.efi
exit $status
