// Readable forms of service arguments for the call log and violation texts.
#include <fmt/format.h>

#include <iterator>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {

std::string GuidArgumentText(const EFI_GUID *guid) {
  if (guid == nullptr) return "NULL";
  auto value = ReadGuid(guid);
  if (!value) return FormatText(FMT_COMPILE("<bad pointer 0x{:X}>"), reinterpret_cast<uint64_t>(guid));
  const char *name = KnownGuidName(*value);
  return name != nullptr ? std::string(name) : GuidToString(*value);
}

// "0x" and upper-case hex digits without leading zeros. Nearly every call
// log entry has a few, so they are written by hand rather than formatted.
std::string PointerText(const void *pointer) {
  if (pointer == nullptr) return "NULL";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[2 + 16];
  char *at = std::end(text);
  for (uint64_t value = reinterpret_cast<uint64_t>(pointer); value != 0; value >>= 4) *--at = kDigits[value & 0xF];
  *--at = 'x';
  *--at = '0';
  return std::string(at, std::end(text));
}

std::string MemoryTypeText(uint32_t type) {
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
  if (type < std::size(kNames)) return kNames[type];
  return FormatText(FMT_COMPILE("0x{:X}"), type);
}

}  // namespace quorvel::emu
