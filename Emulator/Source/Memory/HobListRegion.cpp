#include "Memory/HobListRegion.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Memory/ReusedMappings.h"
#include "Pi/PiHob.h"

namespace quorvel::emu {
namespace {

constexpr uint64_t kPageSize = 4096;
// Inaccessible bytes after the list: more than any one HOB length can step,
// so a walk that steps past the end lands in them whatever the length says.
constexpr uint64_t kGuardSize = 0x10000 + kPageSize;
constexpr UINT32 kHandoffTableVersion = 0x0009;
constexpr uint64_t kHobAlignment = 8;

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void PutHeader(std::vector<uint8_t> &bytes, UINT16 type, UINT16 length) {
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(bytes.data(), &header, sizeof(header));
}

std::vector<uint8_t> GuidHobBytes(const HobSpec &hob) {
  constexpr size_t kHeader = sizeof(EFI_HOB_GUID_TYPE);
  std::vector<uint8_t> bytes;
  uint16_t length;
  if (!hob.length) {
    length = static_cast<uint16_t>(RoundUp(kHeader + hob.data.size(), kHobAlignment));
    bytes.assign(length, 0);
  } else {
    // A given length is written as is. From 24 on the HOB occupies exactly
    // that many bytes (its data padded or cut); below 24 the header and the
    // data are written whole and only the length field lies.
    length = *hob.length;
    bytes.assign(length >= kHeader ? length : kHeader + hob.data.size(), 0);
  }
  PutHeader(bytes, EFI_HOB_TYPE_GUID_EXTENSION, length);
  std::memcpy(bytes.data() + sizeof(EFI_HOB_GENERIC_HEADER), &hob.guid, sizeof(EFI_GUID));
  const size_t room = bytes.size() - kHeader;
  const size_t copied = hob.data.size() < room ? hob.data.size() : room;
  // A HOB without data has no source to copy from (memcpy wants one even for 0 bytes).
  if (copied != 0) std::memcpy(bytes.data() + kHeader, hob.data.data(), copied);
  return bytes;
}

std::vector<uint8_t> HandoffHobBytes(const HobSpec &hob) {
  EFI_HOB_HANDOFF_INFO_TABLE table{};
  table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(table), 0};
  table.Version = kHandoffTableVersion;
  table.BootMode = hob.boot_mode;
  std::vector<uint8_t> bytes(sizeof(table));
  std::memcpy(bytes.data(), &table, sizeof(table));
  return bytes;
}

}  // namespace

std::vector<uint8_t> HobBytes(const HobSpec &hob) {
  switch (hob.kind) {
    case HobSpec::Kind::Handoff:
      return HandoffHobBytes(hob);
    case HobSpec::Kind::Guid:
      return GuidHobBytes(hob);
    case HobSpec::Kind::Raw:
      return hob.data;
  }
  return {};
}

HobListRegion::HobListRegion(const std::vector<HobSpec> &hobs, bool append_end_hob) {
  std::vector<uint8_t> bytes;
  std::vector<size_t> handoffs;
  for (const auto &hob : hobs) {
    if (hob.kind == HobSpec::Kind::Handoff) handoffs.push_back(bytes.size());
    std::vector<uint8_t> one = HobBytes(hob);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  size_t end_hob = bytes.size();
  if (append_end_hob) {
    std::vector<uint8_t> end(sizeof(EFI_HOB_GENERIC_HEADER));
    PutHeader(end, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    bytes.insert(bytes.end(), end.begin(), end.end());
  }

  size_ = bytes.size();
  uint64_t data_pages = RoundUp(size_ == 0 ? 1 : size_, kPageSize);
  mapped_ = data_pages + kGuardSize;
  // The process keeps the region when the platform goes (ReusedMappings.h);
  // a reused one is zeroed again, as a fresh mapping would read.
  mapping_ = AcquireHobMapping(data_pages, kGuardSize);
  if (mapping_ == nullptr) {
    throw std::runtime_error("cannot map the HOB list and its guard pages: " + std::string(std::strerror(errno)));
  }
  uint8_t *guard = static_cast<uint8_t *>(mapping_) + data_pages;
  uint8_t *start = guard - size_;
  start_ = start;

  // The hand-off table describes the HOB memory as the producer left it.
  uint64_t list = reinterpret_cast<uint64_t>(start);
  for (size_t at : handoffs) {
    EFI_HOB_HANDOFF_INFO_TABLE table;
    std::memcpy(&table, bytes.data() + at, sizeof(table));
    table.EfiMemoryBottom = reinterpret_cast<uint64_t>(mapping_);
    table.EfiMemoryTop = reinterpret_cast<uint64_t>(guard);
    table.EfiFreeMemoryBottom = list + size_;
    table.EfiFreeMemoryTop = list + size_;
    table.EfiEndOfHobList = list + end_hob;
    std::memcpy(bytes.data() + at, &table, sizeof(table));
  }
  std::memcpy(start, bytes.data(), size_);
}

HobListRegion::~HobListRegion() {
  ReleaseHobMapping(mapping_, mapped_ - kGuardSize, kGuardSize);
}

}  // namespace quorvel::emu
