// The fluent HOB-list builders of scenarios built in code, and the
// platform-information HOB data.
#include <cstring>

#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu {
namespace {


// Writes the least significant byte first whatever the host's byte order, so 0x11223344 is stored
// as 44 33 22 11. It never grows the vector: offset + 4 must already lie within it.
void PutUint32(std::vector<uint8_t> &data, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

HobList &HobList::Handoff(uint32_t boot_mode) {
  HobSpec hob;
  hob.kind = HobSpec::Kind::Handoff;
  hob.boot_mode = boot_mode;
  hobs_.push_back(std::move(hob));
  return *this;
}

HobList &HobList::Guid(const EFI_GUID &name, std::vector<uint8_t> data) {
  HobSpec hob;
  hob.kind = HobSpec::Kind::Guid;
  hob.guid = name;
  hob.data = std::move(data);
  hobs_.push_back(std::move(hob));
  return *this;
}

// Guid appends the entry first, so hobs_.back() is the one just made. The given length is kept
// beside the data without being compared with its size, which lets a scenario declare a HOB longer
// or shorter than its contents.
HobList &HobList::GuidWithLength(const EFI_GUID &name, std::vector<uint8_t> data, uint16_t length) {
  Guid(name, std::move(data));
  hobs_.back().length = length;
  return *this;
}

HobList &HobList::Raw(std::vector<uint8_t> bytes) {
  HobSpec hob;
  hob.kind = HobSpec::Kind::Raw;
  hob.data = std::move(bytes);
  hobs_.push_back(std::move(hob));
  return *this;
}

// Bytes that none of the four fields cover stay 0. The second pair value directly follows the
// first, 4 bytes on.
std::vector<uint8_t> PlatformInfoData(uint32_t info_word, uint8_t info_byte, uint32_t pair0, uint32_t pair1) {
  std::vector<uint8_t> data(kPlatformInfoDataSize, 0);
  PutUint32(data, kPlatformInfoWordOffset, info_word);
  data[kPlatformInfoByteOffset] = info_byte;
  PutUint32(data, kPlatformInfoPairOffset, pair0);
  PutUint32(data, kPlatformInfoPairOffset + sizeof(uint32_t), pair1);
  return data;
}

}  // namespace quorvel::emu
