// Where the flash device maps and the firmware volumes lie in a flash image:
// every "QFDM" signature decoded as a map with the module's own queries, and
// every "_FVH" signature checked as an EFI_FIRMWARE_VOLUME_HEADER.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {
namespace {

// Scans a raw flash image for two signatures and turns each hit into a record, good or bad: a hit
// that fails a check is still listed, with the reason in why or problem. FindInFlashImage drives
// it: Occurrences yields ascending offsets, then FindMap or FindVolume judges one offset at a
// time, with no state kept between hits. Both subtract the offset from the image size as unsigned
// values, so they need an offset inside the image, which Occurrences provides.
constexpr uint64_t kMapHeaderSize = sizeof(FLASH_MAP_HEADER);

// EFI_FIRMWARE_VOLUME_HEADER, as the PI standard (volume 3) lays it out:
// the fixed part up to the block map, whose first entry follows.
#pragma pack(push, 1)
struct FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
};
#pragma pack(pop)
// FindVolume copies raw image bytes straight over this struct, so its layout must match the stored
// header byte for byte.
static_assert(sizeof(FIRMWARE_VOLUME_HEADER) == 56);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);

constexpr char kFvSignature[] = "_FVH";
// The signature sits 40 bytes into the header: a hit at 0x1028 means a volume that starts at
// 0x1000.
constexpr uint64_t kFvSignatureOffset = offsetof(FIRMWARE_VOLUME_HEADER, Signature);
// The fixed part and the block map's terminating entry.
constexpr uint64_t kMinimumFvHeaderLength = sizeof(FIRMWARE_VOLUME_HEADER) + 8;

// File systems the UEFI and PI standards define, for the listing.
struct NamedFileSystem {
  EFI_GUID guid;
  const char *name;
};
// A GUID outside this table is no problem for a volume; file_system_name just stays unset.
const NamedFileSystem kFileSystems[] = {
    {{0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}}, "firmware file system 1"},
    {{0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}}, "firmware file system 2"},
    {{0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}}, "firmware file system 3"},
    {{0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}}, "system NV data: variables"},
};

// Clamping from to the image size makes an image shorter than from give an empty list. The search
// resumes one byte after each hit, so no alignment is assumed.
std::vector<uint64_t> Occurrences(const std::vector<uint8_t> &image, const char *signature, uint64_t from) {
  std::vector<uint64_t> found;
  const size_t length = std::strlen(signature);
  auto at = image.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, image.size()));
  for (;;) {
    at = std::search(at, image.end(), signature, signature + length);
    if (at == image.end()) return found;
    found.push_back(static_cast<uint64_t>(at - image.begin()));
    ++at;
  }
}

FlashImageMap FindMap(const std::vector<uint8_t> &image, uint64_t offset) {
  FlashImageMap found;
  found.offset = offset;
  const uint64_t remaining = image.size() - offset;
  if (remaining < kMapHeaderSize) {
    found.why = fmt::format("only {} bytes remain of the {}-byte header", remaining, kMapHeaderSize);
    return found;
  }
  uint32_t size = 0;
  std::memcpy(&size, image.data() + offset + offsetof(FLASH_MAP_HEADER, Size), sizeof(size));
  if (size > remaining) {
    found.why = fmt::format("Size 0x{:X} runs past the end of the image (0x{:X} bytes remain)", size, remaining);
    return found;
  }
  // A Size smaller than the header still passes the whole header to the decoder, which then judges
  // it. Both candidates were checked against remaining, so the slice stays inside the image.
  const uint64_t length = std::max<uint64_t>(size, kMapHeaderSize);
  const auto begin = image.begin() + static_cast<std::ptrdiff_t>(offset);
  found.decode = DecodeFlashMap({begin, begin + static_cast<std::ptrdiff_t>(length)});
  found.accepted = !found.decode.error;
  if (found.decode.error) found.why = found.decode.error->message;
  return found;
}

FlashImageVolume FindVolume(const std::vector<uint8_t> &image, uint64_t offset) {
  FlashImageVolume volume;
  volume.offset = offset;
  FIRMWARE_VOLUME_HEADER header{};
  const uint64_t remaining = image.size() - offset;
  // Near the end of the image only part of the header is copied and the rest stays zero. A
  // signature hit guarantees 44 bytes, so the GUID and FvLength are whole, but HeaderLength at 48
  // may read as 0.
  std::memcpy(&header, image.data() + offset, std::min<uint64_t>(sizeof(header), remaining));
  volume.length = header.FvLength;
  volume.header_length = header.HeaderLength;
  volume.file_system = header.FileSystemGuid;
  for (const NamedFileSystem &known : kFileSystems) {
    if (std::memcmp(&known.guid, &header.FileSystemGuid, sizeof(EFI_GUID)) == 0) volume.file_system_name = known.name;
  }
  // The first failed check supplies the problem, and the checksum loop depends on those before it:
  // HeaderLength must be at least 64, even, and within the image, or the loop's read of byte i + 1
  // could pass the end.
  if (remaining < sizeof(header)) {
    volume.problem = fmt::format("only {} bytes remain of the {}-byte header", remaining, sizeof(header));
  } else if (header.HeaderLength < kMinimumFvHeaderLength || header.HeaderLength % 2 != 0) {
    volume.problem = fmt::format("HeaderLength 0x{:X} cannot hold the header and its block map", header.HeaderLength);
  } else if (header.HeaderLength > remaining) {
    volume.problem = fmt::format("HeaderLength 0x{:X} runs past the end of the image", header.HeaderLength);
  } else if (header.FvLength < header.HeaderLength) {
    volume.problem = fmt::format("FvLength 0x{:X} is smaller than its header", header.FvLength);
  } else {
    // The 16-bit words of the header sum to 0.
    uint16_t sum = 0;
    for (uint64_t i = 0; i < header.HeaderLength; i += 2) {
      // Words are little-endian and the cast wraps the sum at 16 bits: bytes 34 12 give 0x1234,
      // which added to 0xEDCC leaves 0.
      sum = static_cast<uint16_t>(sum + (image[offset + i] | image[offset + i + 1] << 8));
    }
    volume.checksum_ok = sum == 0;
    if (!volume.checksum_ok) volume.problem = fmt::format("the header's 16-bit words sum to 0x{:04X}, not 0", sum);
    // A truncated volume keeps checksum_ok true, since its header is intact and only its body is
    // cut off.
    if (volume.checksum_ok && header.FvLength > remaining) {
      volume.problem = fmt::format("FvLength 0x{:X} runs past the end of the image", header.FvLength);
    }
  }
  return volume;
}

}  // namespace

FlashImageContents FindInFlashImage(const std::vector<uint8_t> &image) {
  FlashImageContents contents;
  for (uint64_t offset : Occurrences(image, "QFDM", 0)) contents.maps.push_back(FindMap(image, offset));
  // Starting the search 40 bytes in keeps the subtraction below from wrapping under zero.
  for (uint64_t signature : Occurrences(image, kFvSignature, kFvSignatureOffset)) {
    contents.volumes.push_back(FindVolume(image, signature - kFvSignatureOffset));
  }
  return contents;
}

}  // namespace quorvel::emu
