// Formatting of debug message records: a format string and the 8-byte
// argument slots that the UEFI x64 calling convention lays variable arguments
// out in. Each conversion takes one slot (a '*' width takes one too).
//
// Conversions: %a (ASCII string) %s and %S (UCS-2 string) %d %i %u %x %X
// (32 bits unless 'l' or 'L', then 64) %p (64-bit pointer, 16 upper-case hex
// digits) %g (GUID pointer, registry form 8-4-4-4-12, upper case) %r
// (EFI_STATUS by name) %c (CHAR16) %%. Flags '-' (left-justify) and '0'
// (zero-pad numbers), a width of digits or '*', and a '.' precision (digits
// for numbers, characters for strings).
//
// Nothing here trusts a pointer: strings are read through fault-free reads
// and cut at kMaxFormattedStringChars; a NULL pointer prints "<null>", an
// unreadable one "<bad pointer 0x...>", a slot that cannot be read
// "<missing argument>", and an unknown conversion is copied as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::emu {

// The value of argument slot `index`, or nullopt when it cannot be read.
using ArgumentSlots = std::function<std::optional<uint64_t>(size_t index)>;

// Slots at an address of this process (a VaListMarker or BaseListMarker).
ArgumentSlots SlotsInMemory(uint64_t address);
// Slots given as values; reading past the end gives nullopt.
ArgumentSlots SlotsFromValues(std::vector<uint64_t> values);

constexpr size_t kMaxFormattedStringChars = 4096;

std::string FormatDebugMessage(std::string_view format, const ArgumentSlots &slots);

}  // namespace quorvel::emu
