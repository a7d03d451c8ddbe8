/*
 * Maps GUIDs to selector bytes, checks that a HOB walk stays inside its buffer, and edits
 * flash-map headers in place while managing their byte sum.
 */
#include "FuzzBytes.h"

#include "Guid/QuorvelGuids.h"

namespace quorvel::fuzz {

const std::vector<EFI_GUID> &ModuleGuids() {
  // Position is the selector value, so reordering or inserting entries changes what existing
  // inputs decode to.
  static const std::vector<EFI_GUID> guids = {
      gPlatformInfoHobGuid,       gDebugMessageConfigGuid,     gFlashDeviceMapHobGuid,
      gRecoveryFlashDeviceMapHobGuid, gBootTimestampHobGuid,   gEfiGenericVariableGuid,
      gVariableRegionTypeGuid,    gVariableFvRegionTypeGuid,   gFlashMapTokenSpaceGuid,
      gFlashDeviceMapProtocolGuid, gTscFrequencyGuid,          gEfiHobListGuid,
      gSmmQuorvelProtocolGuid,    gDebugInfoDataGuid,          gCheckPointListProtocolGuid,
      gUartMmioDevicePathGuid,
  };
  return guids;
}

uint8_t GuidSelector(const EFI_GUID &guid) {
  const auto &guids = ModuleGuids();
  for (size_t index = 0; index < guids.size(); ++index) {
    if (std::memcmp(&guids[index], &guid, sizeof(guid)) == 0) return static_cast<uint8_t>(index);
  }
  return static_cast<uint8_t>(guids.size());
}

bool HobListFramed(const uint8_t *bytes, size_t size) {
  size_t at = 0;
  for (;;) {
    // Cannot wrap: the length check below keeps at no greater than size.
    if (size - at < sizeof(uint16_t)) return false;
    uint16_t type = LoadAt<uint16_t>(bytes, at);
    if (type == kHobTypeEnd) return true;
    if (size - at < 2 * sizeof(uint16_t)) return false;
    uint16_t length = LoadAt<uint16_t>(bytes, at + 2);
    // The walk stops here, so the list counts as framed; stepping by a length of 0 would loop
    // forever.
    if (length < kHobHeaderSize) return true;
    if (length > size - at) return false;
    at += length;
  }
}

bool MapSignatureMatches(const uint8_t *map, size_t size) {
  return size >= kMapHeaderSize && std::memcmp(map, "QFDM", 4) == 0;
}

void FixMapChecksum(uint8_t *map, size_t size) {
  if (size < kMapHeaderSize) return;
  uint8_t sum = 0;
  for (size_t index = 0; index < kMapHeaderSize; ++index) {
    if (index != kMapChecksumOffset) sum = static_cast<uint8_t>(sum + map[index]);
  }
  // The cast wraps modulo 256: a sum of 0x30 stores 0xD0, and a sum of 0 stores 0.
  map[kMapChecksumOffset] = static_cast<uint8_t>(0x100 - sum);
}

// The caller must supply a whole header, as nothing is checked here. If the size bytes' sum drops
// from 0x10 to 0x04, the checksum rises by 0x0C.
void SetMapSizeKeepingSum(uint8_t *map, uint32_t size) {
  uint8_t before = 0, after = 0;
  for (size_t index = 0; index < 4; ++index) before = static_cast<uint8_t>(before + map[kMapSizeOffset + index]);
  StoreAt<uint32_t>(map, kMapSizeOffset, size);
  for (size_t index = 0; index < 4; ++index) after = static_cast<uint8_t>(after + map[kMapSizeOffset + index]);
  map[kMapChecksumOffset] = static_cast<uint8_t>(map[kMapChecksumOffset] + before - after);
}

}  // namespace quorvel::fuzz
