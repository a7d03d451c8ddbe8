// Reading a fuzz input front to back, and the shapes every target shares: the
// GUIDs the module names, the framing rules of a HOB list as the platform
// promises them, and the HOB and flash-map layouts as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace quorvel::fuzz {

// Every read past the end gives zeros (or fewer bytes), so any input decodes.
class FuzzBytes {
 public:
  FuzzBytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  size_t Remaining() const { return Empty() ? 0 : size_ - at_; }
  uint8_t U8() { return Empty() ? 0 : data_[at_++]; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | (static_cast<uint64_t>(U32()) << 32); }
  std::vector<uint8_t> Take(size_t count) {
    size_t n = count < Remaining() ? count : Remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Take(Remaining()); }
  EFI_GUID Guid() {
    EFI_GUID guid{};
    std::vector<uint8_t> bytes = Take(sizeof(guid));
    if (!bytes.empty()) std::memcpy(&guid, bytes.data(), bytes.size());
    return guid;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Little-endian writers for building inputs and seeds.
inline void PutU8(std::vector<uint8_t> &out, uint8_t value) { out.push_back(value); }
inline void PutU16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void PutU32(std::vector<uint8_t> &out, uint32_t value) {
  PutU16(out, static_cast<uint16_t>(value));
  PutU16(out, static_cast<uint16_t>(value >> 16));
}
inline void PutU64(std::vector<uint8_t> &out, uint64_t value) {
  PutU32(out, static_cast<uint32_t>(value));
  PutU32(out, static_cast<uint32_t>(value >> 32));
}
inline void PutGuid(std::vector<uint8_t> &out, const EFI_GUID &guid) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof(guid));
}

template <typename T>
T LoadAt(const uint8_t *bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}
template <typename T>
void StoreAt(uint8_t *bytes, size_t offset, T value) {
  std::memcpy(bytes + offset, &value, sizeof(T));
}

// The GUIDs a selector byte picks from (selector modulo the count); the HOB
// and variable names the module looks for come first.
const std::vector<EFI_GUID> &ModuleGuids();
// The selector that gives Guid, or ModuleGuids().size() when it is none.
uint8_t GuidSelector(const EFI_GUID &guid);

// ---- HOB list layout
constexpr uint16_t kHobTypeHandoff = 0x0001;
constexpr uint16_t kHobTypeGuid = 0x0004;
constexpr uint16_t kHobTypeEnd = 0xFFFF;
constexpr size_t kHobHeaderSize = 8;
constexpr size_t kGuidHobHeaderSize = 24;
constexpr size_t kGuidHobNameOffset = 8;

// One HOB the module's walk stops at, by the walker's own rules: the end HOB,
// or a length below the generic header.
inline bool HobEndsWalk(uint16_t type, uint16_t length) {
  return type == kHobTypeEnd || length < kHobHeaderSize;
}

// Whether Bytes keep the platform's framing promise for the module's walk:
// from offset 0, every HOB the walk reaches has its type and length inside
// the bytes, every length it steps by stays inside them, and the walk ends
// at an end HOB or a length below 8 that lies inside them.
bool HobListFramed(const uint8_t *bytes, size_t size);

// ---- flash device map layout
constexpr size_t kMapHeaderSize = 28;
constexpr size_t kMapSizeOffset = 4;
constexpr size_t kMapEntryOffsetOffset = 8;
constexpr size_t kMapEntrySizeOffset = 12;
constexpr size_t kMapChecksumOffset = 16;
constexpr size_t kMapBaseAddressOffset = 20;
constexpr size_t kMapEntrySize = 52;
constexpr size_t kMapEntryIdOffset = 16;
constexpr size_t kMapEntryRegionOffsetOffset = 32;
constexpr size_t kMapEntryRegionSizeOffset = 40;
constexpr size_t kMapEntryAttributesOffset = 48;
constexpr uint32_t kMapEntryExcluded = 0x2;

bool MapSignatureMatches(const uint8_t *map, size_t size);
// Makes the 28 header bytes sum to 0 (the checksum byte takes the rest).
void FixMapChecksum(uint8_t *map, size_t size);
// Sets the header's Size and moves the checksum byte by as much, so that a
// header that summed to 0 still does.
void SetMapSizeKeepingSum(uint8_t *map, uint32_t size);

}  // namespace quorvel::fuzz
