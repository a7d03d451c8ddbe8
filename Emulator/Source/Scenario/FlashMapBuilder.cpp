// The fluent builders of flash contents for scenarios built in code (and for
// the scenario reader): a flash device map, a firmware-volume header and a
// flash window.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"

namespace quorvel::emu {
namespace {

// Header byte that the builder adjusts so that the header sums to 0: the
// first of the bytes no query interprets.
constexpr size_t kChecksumByte = offsetof(FLASH_MAP_HEADER, Reserved);

// EFI_FIRMWARE_VOLUME_HEADER, from the public PI specification (volume 3).
constexpr size_t kFvFileSystemGuidOffset = 16;
constexpr size_t kFvLengthOffset = 32;
constexpr size_t kFvSignatureOffset = 40;
constexpr size_t kFvAttributesOffset = 44;
constexpr size_t kFvHeaderLengthOffset = 48;
constexpr size_t kFvChecksumOffset = 50;
constexpr size_t kFvRevisionOffset = 55;
constexpr size_t kFvBlockMapOffset = 56;
constexpr size_t kFvHeaderBytes = 72;  // the fixed part, one block-map entry and its terminator
constexpr uint8_t kFvRevision = 2;
constexpr uint32_t kFvAttributes = 0x0004FEFF;  // readable, writable, memory-mapped, 8-byte alignment
constexpr uint32_t kFvBlockSize = 0x1000;
constexpr char kFvSignature[] = "_FVH";
// The file system of a variable-store volume, EFI_SYSTEM_NV_DATA_FV_GUID.
constexpr EFI_GUID kSystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

constexpr uint64_t kFlashPageSize = 0x1000;

void PutLittleEndian(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutGuid(std::vector<uint8_t> &bytes, size_t offset, const EFI_GUID &guid) {
  std::memcpy(bytes.data() + offset, &guid, sizeof(guid));
}

}  // namespace

FlashMap &FlashMap::BaseAddress(uint64_t base_address) {
  base_address_ = base_address;
  return *this;
}

FlashMap &FlashMap::Entry(const EFI_GUID &type, const EFI_GUID &id, uint64_t region_offset, uint64_t region_size,
                          uint32_t attributes) {
  entries_.push_back({type, id, region_offset, region_size, attributes});
  return *this;
}

FlashMap &FlashMap::Excluded() {
  if (entries_.empty()) throw std::logic_error("FlashMap::Excluded needs an entry");
  entries_.back().attributes |= FLASH_MAP_ENTRY_EXCLUDED;
  return *this;
}

FlashMap &FlashMap::EntryOffset(uint32_t entry_offset) {
  entry_offset_ = entry_offset;
  return *this;
}

FlashMap &FlashMap::EntrySize(uint32_t entry_size) {
  entry_size_ = entry_size;
  return *this;
}

FlashMap &FlashMap::Size(uint32_t size) {
  size_ = size;
  return *this;
}

FlashMap &FlashMap::Checksum(uint8_t checksum_byte) {
  checksum_ = checksum_byte;
  return *this;
}

FlashMap &FlashMap::BadChecksum() {
  bad_checksum_ = true;
  return *this;
}

FlashMap &FlashMap::Signature(const std::string &four_characters) {
  if (four_characters.size() != FLASH_MAP_SIGNATURE_SIZE) {
    throw std::invalid_argument("a flash map signature has four characters");
  }
  signature_ = four_characters;
  return *this;
}

// The header, or up to the end of the last entry (a stride beyond 52 bytes
// pads it too).
uint64_t FlashMap::BuiltSize() const {
  uint64_t length = sizeof(FLASH_MAP_HEADER);
  if (!entries_.empty()) {
    const uint64_t last = entry_offset_ + (entries_.size() - 1) * static_cast<uint64_t>(entry_size_);
    length = std::max(length, last + std::max<uint64_t>(entry_size_, sizeof(FLASH_MAP_ENTRY)));
  }
  return length;
}

// Entries go in after the header, so an EntryOffset below 28 overlaps the
// header and the header's fields win; the checksum byte is set last.
std::vector<uint8_t> FlashMap::Build() const {
  const size_t length = BuiltSize();
  std::vector<uint8_t> bytes(length, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const size_t at = entry_offset_ + i * static_cast<size_t>(entry_size_);
    const EntryFields &entry = entries_[i];
    PutGuid(bytes, at + offsetof(FLASH_MAP_ENTRY, RegionType), entry.type);
    PutGuid(bytes, at + offsetof(FLASH_MAP_ENTRY, RegionId), entry.id);
    PutLittleEndian(bytes, at + offsetof(FLASH_MAP_ENTRY, RegionOffset), entry.region_offset, sizeof(UINT64));
    PutLittleEndian(bytes, at + offsetof(FLASH_MAP_ENTRY, RegionSize), entry.region_size, sizeof(UINT64));
    PutLittleEndian(bytes, at + offsetof(FLASH_MAP_ENTRY, Attributes), entry.attributes, sizeof(UINT32));
  }
  std::memcpy(bytes.data() + offsetof(FLASH_MAP_HEADER, Signature), signature_.data(), FLASH_MAP_SIGNATURE_SIZE);
  PutLittleEndian(bytes, offsetof(FLASH_MAP_HEADER, Size), size_.value_or(static_cast<uint32_t>(length)),
                  sizeof(UINT32));
  PutLittleEndian(bytes, offsetof(FLASH_MAP_HEADER, EntryOffset), entry_offset_, sizeof(UINT32));
  PutLittleEndian(bytes, offsetof(FLASH_MAP_HEADER, EntrySize), entry_size_, sizeof(UINT32));
  PutLittleEndian(bytes, offsetof(FLASH_MAP_HEADER, BaseAddress), base_address_, sizeof(UINT64));
  bytes[kChecksumByte] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FLASH_MAP_HEADER); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  uint8_t balance = static_cast<uint8_t>(0x100 - sum);
  if (bad_checksum_) balance = static_cast<uint8_t>(balance + 1);
  bytes[kChecksumByte] = checksum_.value_or(balance);
  return bytes;
}

std::vector<uint8_t> FirmwareVolumeHeader(uint16_t header_length, uint64_t fv_length) {
  std::vector<uint8_t> bytes(kFvHeaderBytes, 0);
  PutGuid(bytes, kFvFileSystemGuidOffset, kSystemNvDataFvGuid);
  PutLittleEndian(bytes, kFvLengthOffset, fv_length, sizeof(UINT64));
  std::memcpy(bytes.data() + kFvSignatureOffset, kFvSignature, sizeof(kFvSignature) - 1);
  PutLittleEndian(bytes, kFvAttributesOffset, kFvAttributes, sizeof(UINT32));
  PutLittleEndian(bytes, kFvHeaderLengthOffset, header_length, sizeof(UINT16));
  bytes[kFvRevisionOffset] = kFvRevision;
  // One run of equal blocks, then the terminating empty entry.
  const bool whole_blocks = fv_length != 0 && fv_length % kFvBlockSize == 0;
  const uint64_t blocks = whole_blocks ? fv_length / kFvBlockSize : 1;
  const uint64_t block_size = whole_blocks ? kFvBlockSize : fv_length;
  PutLittleEndian(bytes, kFvBlockMapOffset, blocks, sizeof(UINT32));
  PutLittleEndian(bytes, kFvBlockMapOffset + sizeof(UINT32), block_size, sizeof(UINT32));
  // The 16-bit words of the header sum to 0.
  uint16_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  PutLittleEndian(bytes, kFvChecksumOffset, static_cast<uint16_t>(0x10000 - sum), sizeof(UINT16));
  return bytes;
}

FlashWindow::FlashWindow(uint64_t base, uint64_t size, uint8_t fill) {
  if (base % kFlashPageSize != 0 || size == 0 || size % kFlashPageSize != 0) {
    throw std::invalid_argument("a flash window covers whole 4 KiB pages");
  }
  spec_.base = base;
  spec_.bytes.assign(size, fill);
  spec_.key = "flash";
}

FlashWindow &FlashWindow::Put(uint64_t at, const std::vector<uint8_t> &bytes) {
  if (at > spec_.bytes.size() || bytes.size() > spec_.bytes.size() - at) {
    throw std::invalid_argument("flash contents end past the window");
  }
  std::copy(bytes.begin(), bytes.end(), spec_.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return *this;
}

FlashWindow &FlashWindow::FirmwareVolume(uint64_t at, uint16_t header_length, uint64_t fv_length) {
  return Put(at, FirmwareVolumeHeader(header_length, fv_length));
}

}  // namespace quorvel::emu
