// Readable names for status values and GUIDs, both ways.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {
namespace {

// Translates EFI status values and GUIDs to text and back, using two fixed tables that are
// searched from the top. The status functions share one table and the GUID name functions the
// other, so a row added to either works in both directions. A status without a row is still
// printed, as a number, whereas a GUID without one is reported as unknown and can be written in
// digits with GuidToString. GuidFromString reads that digit form back.
struct StatusEntry {
  EFI_STATUS value;
  const char *name;
};

// No warning codes are listed, so these print as numbers.
constexpr StatusEntry kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
};

// Holds the GUID's address, not a copy, so the bytes are read at lookup time and building the
// table does not depend on when the GUIDs are initialized.
struct GuidEntry {
  const EFI_GUID *guid;
  std::string_view name;  // of a literal: ends in a NUL
};

// If two rows ever held the same GUID value, the first would name it, though GuidFromName would
// still find both names.
const GuidEntry kGuidNames[] = {
    {&gEfiSmmBase2ProtocolGuid, "gEfiSmmBase2ProtocolGuid"},
    {&gEfiSmmAccess2ProtocolGuid, "gEfiSmmAccess2ProtocolGuid"},
    {&gEfiSmmVariableProtocolGuid, "gEfiSmmVariableProtocolGuid"},
    {&gEfiSmmStatusCodeProtocolGuid, "gEfiSmmStatusCodeProtocolGuid"},
    {&gEfiStatusCodeRuntimeProtocolGuid, "gEfiStatusCodeRuntimeProtocolGuid"},
    {&gEfiLoadedImageProtocolGuid, "gEfiLoadedImageProtocolGuid"},
    {&gEfiHobListGuid, "gEfiHobListGuid"},
    {&gEfiDxeServicesTableGuid, "gEfiDxeServicesTableGuid"},
    {&gEfiEventExitBootServicesGuid, "gEfiEventExitBootServicesGuid"},
    {&gEfiEventVirtualAddressChangeGuid, "gEfiEventVirtualAddressChangeGuid"},
    {&gEfiStatusCodeSpecificDataGuid, "gEfiStatusCodeSpecificDataGuid"},
    {&gEfiGenericVariableGuid, "gEfiGenericVariableGuid"},
    {&gPcdProtocolGuid, "gPcdProtocolGuid"},
    {&gEfiPcdProtocolGuid, "gEfiPcdProtocolGuid"},
    {&gGetPcdInfoProtocolGuid, "gGetPcdInfoProtocolGuid"},
    {&gEfiGetPcdInfoProtocolGuid, "gEfiGetPcdInfoProtocolGuid"},
    {&gEfiCallerIdGuid, "gEfiCallerIdGuid"},
    {&gPlatformInfoHobGuid, "gPlatformInfoHobGuid"},
    {&gSmmQuorvelProtocolGuid, "gSmmQuorvelProtocolGuid"},
    {&gDebugInfoDataGuid, "gDebugInfoDataGuid"},
    {&gDebugMessageConfigGuid, "gDebugMessageConfigGuid"},
    {&gFlashDeviceMapHobGuid, "gFlashDeviceMapHobGuid"},
    {&gRecoveryFlashDeviceMapHobGuid, "gRecoveryFlashDeviceMapHobGuid"},
    {&gFlashMapTokenSpaceGuid, "gFlashMapTokenSpaceGuid"},
    {&gFlashDeviceMapProtocolGuid, "gFlashDeviceMapProtocolGuid"},
    {&gVariableRegionTypeGuid, "gVariableRegionTypeGuid"},
    {&gVariableFvRegionTypeGuid, "gVariableFvRegionTypeGuid"},
    {&gTscFrequencyGuid, "gTscFrequencyGuid"},
    {&gBootTimestampHobGuid, "gBootTimestampHobGuid"},
    {&gUartMmioDevicePathGuid, "gUartMmioDevicePathGuid"},
    {&gCheckPointListProtocolGuid, "gCheckPointListProtocolGuid"},
};

// Two words at a time: every call-log entry with a GUID looks its name up.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  // Copied with memcpy because a GUID need not be aligned for 64-bit reads, and a pointer cast
  // would also break the aliasing rules. Only equality is tested, so byte order does not matter.
  uint64_t x[2], y[2];
  // Stops the build if the two words would not cover the GUID exactly.
  static_assert(sizeof(x) == sizeof(EFI_GUID));
  std::memcpy(x, &a, sizeof(x));
  std::memcpy(y, &b, sizeof(y));
  return x[0] == y[0] && x[1] == y[1];
}

}  // namespace

std::string StatusName(EFI_STATUS status) {
  for (const auto &entry : kStatusNames) {
    if (entry.value == status) return entry.name;
  }
  // Pads to 16 digits, so an unlisted status of 5 becomes 0x0000000000000005. StatusFromName does
  // not read this form back.
  return fmt::format("0x{:016X}", status);
}

// Matches listed names exactly. EFI_SUCCESS gives an optional that holds zero, so test whether
// there is a value, not whether the value is nonzero.
std::optional<EFI_STATUS> StatusFromName(const std::string &name) {
  for (const auto &entry : kStatusNames) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

// Gives 36 characters in upper case without braces. The first two bytes of Data4 form the fourth
// group and the other six the last.
std::string GuidToString(const EFI_GUID &guid) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", guid.Data1, guid.Data2,
                     guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                     guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// Accepts either letter case, with or without surrounding braces, and returns nullopt for anything
// else instead of throwing.
std::optional<EFI_GUID> GuidFromString(const std::string &text) {
  std::string t = text;
  // 38 is the 36 characters of the plain form plus two braces; a single brace is left in place and
  // fails the length check below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // The length is tested first, which keeps the fixed indexes inside the string.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // The cast is needed because isxdigit is undefined for negative char values. A dash in any
    // other position is rejected here too, so hex ends up with exactly 32 digits.
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    hex += t[i];
  }
  // stoull cannot throw here: every character is a checked hex digit and no part is longer than
  // eight.
  auto part = [&](size_t at, size_t digits) { return std::stoull(hex.substr(at, digits), nullptr, 16); };
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(part(0, 8));
  guid.Data2 = static_cast<UINT16>(part(8, 4));
  guid.Data3 = static_cast<UINT16>(part(12, 4));
  // Data4 starts after the 8 + 4 + 4 digits of the earlier fields: byte 0 comes from digits 16 and
  // 17, byte 7 from digits 30 and 31.
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(part(16 + 2 * i, 2));
  return guid;
}

std::string_view KnownGuidNameView(const EFI_GUID &guid) {
  for (const auto &entry : kGuidNames) {
    if (SameGuid(*entry.guid, guid)) return entry.name;
  }
  return {};
}

const char *KnownGuidName(const EFI_GUID &guid) {
  std::string_view name = KnownGuidNameView(guid);
  // Passing data() on as a C string works only because each table name views a whole literal; a
  // name cut from a longer string would run on past its end.
  return name.empty() ? nullptr : name.data();
}

std::string GuidName(const EFI_GUID &guid) {
  const char *name = KnownGuidName(guid);
  // A std::string must not be built from a null pointer, so the unknown case is replaced first.
  return name != nullptr ? name : "";
}

// Takes table names only, not the digit form, and returns a copy of the GUID.
std::optional<EFI_GUID> GuidFromName(std::string_view name) {
  for (const auto &entry : kGuidNames) {
    if (name == entry.name) return *entry.guid;
  }
  return std::nullopt;
}

// Lists the names in table order, as strings the caller owns.
std::vector<std::string> KnownGuidNames() {
  std::vector<std::string> names;
  for (const auto &entry : kGuidNames) names.emplace_back(entry.name);
  return names;
}

}  // namespace quorvel::emu
