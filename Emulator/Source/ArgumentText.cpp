// Readable forms of service arguments for the call log and violation texts.
#include <fmt/format.h>

#include <iterator>

#include "PlatformImpl.h"
#include "ServiceCall.h"

namespace quorvel::emu {

// Null is tested before ReadGuid, so it reads as "NULL" and not as a bad pointer. When ReadGuid
// yields nothing, the text shows the address itself. A GUID without a known name falls back to its
// digits.
std::string GuidArgumentText(const EFI_GUID *guid) {
  if (guid == nullptr) return "NULL";
  auto value = ReadGuid(guid);
  if (!value) return fmt::format("<bad pointer 0x{:X}>", reinterpret_cast<uint64_t>(guid));
  std::string name = GuidName(*value);
  return name.empty() ? GuidToString(*value) : name;
}

std::string PointerText(const void *pointer) {
  if (pointer == nullptr) return "NULL";
  return fmt::format("0x{:X}", reinterpret_cast<uint64_t>(pointer));
}

// The type is the index into the table, so the order of the names is part of the result: 7 gives
// "EfiConventionalMemory".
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
  // The table holds types 0 to 14; a larger one is shown as a number, 15 as "0xF".
  if (type < std::size(kNames)) return kNames[type];
  return fmt::format("0x{:X}", type);
}

}  // namespace quorvel::emu
