// Readable forms of service arguments for the call log and violation texts.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {

// The view may point into room, so it is good only as long as the caller's buffer is. 40
// characters hold the longest text written there: a GUID takes 36 and a bad pointer with 16 digits
// takes 32. No terminating zero is written, so the length of the view is what counts.
std::string_view GuidArgumentView(const GuidArg &argument, char (&room)[40]) {
  if (argument.pointer == nullptr) return "NULL";
  if (!argument.value) {
    auto end = fmt::format_to(room, FMT_COMPILE("<bad pointer 0x{:X}>"), reinterpret_cast<uint64_t>(argument.pointer));
    return std::string_view(room, static_cast<size_t>(end - room));
  }
  std::string_view name = KnownGuidNameView(*argument.value);
  if (!name.empty()) return name;
  const EFI_GUID &guid = *argument.value;
  auto end = fmt::format_to(room, FMT_COMPILE("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}"),
                            guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                            guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::string_view(room, static_cast<size_t>(end - room));
}

// The text is copied into the string before room goes out of scope.
std::string GuidArgumentText(const EFI_GUID *guid) {
  char room[40];
  return std::string(GuidArgumentView({guid, ReadGuid(guid)}, room));
}

// "0x" and upper-case hex digits without leading zeros. Nearly every call
// log entry has a few, so they are written by hand rather than formatted.
char *WritePointerText(char *out, const void *pointer) {
  // Null has to leave here, because __builtin_clzll is undefined for zero.
  if (pointer == nullptr) return std::copy_n("NULL", 4, out);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const uint64_t value = reinterpret_cast<uint64_t>(pointer);
  // Significant bits rounded up to whole hex digits: 0x1F has 5 bits, so (5 + 3) / 4 gives 2
  // digits, and a full 64-bit value gives 16.
  const int digits = (64 - __builtin_clzll(value) + 3) / 4;
  *out++ = '0';
  *out++ = 'x';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
  return out;
}

std::string PointerText(const void *pointer) {
  // Room for "0x" and 16 digits, the longest text WritePointerText makes.
  char text[18];
  return std::string(text, WritePointerText(text, pointer));
}

// Returns null for a type past the table, which MemoryTypeText turns into a number; the names are
// literals, so the result needs no freeing.
const char *MemoryTypeName(uint32_t type) {
  static const char *const kNames[] = {
      "EfiReservedMemoryType",
      "EfiLoaderCode",
      "EfiLoaderData",
      "EfiBootServicesCode",
      "EfiBootServicesData",
      "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData",
      "EfiConventionalMemory",
      "EfiUnusableMemory",
      "EfiACPIReclaimMemory",
      "EfiACPIMemoryNVS",
      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace",
      "EfiPalCode",
      "EfiPersistentMemory",
  };
  return type < std::size(kNames) ? kNames[type] : nullptr;
}

std::string MemoryTypeText(uint32_t type) {
  if (const char *name = MemoryTypeName(type)) return name;
  return FormatText(FMT_COMPILE("0x{:X}"), type);
}

}  // namespace quorvel::emu
