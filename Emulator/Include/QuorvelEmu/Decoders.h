// Decoders of the binaries a platform hands to the module: a HOB list and a
// flash device map, read defensively (every length checked against the bytes
// there are), and the builder of a map from its TOML description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorvelEmu/Scenario.h"
#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {

// Where a binary stops making sense and why.
struct DecodeError {
  uint64_t offset = 0;
  std::string message;
};

// ---- HOB lists

struct HobRecord {
  uint64_t offset = 0;
  uint16_t type = 0;
  uint16_t length = 0;
  std::optional<EFI_GUID> guid;       // GUID-extension HOBs
  std::optional<uint32_t> boot_mode;  // hand-off table HOBs long enough to hold it
};

struct HobListDecode {
  std::vector<HobRecord> hobs;  // in list order, the end HOB last when there is one
  uint64_t bytes_after_end = 0;
  std::optional<DecodeError> error;  // the walk stopped here; hobs are those before
};

// Walks Bytes HOB by HOB; never reads past them and always ends: a length
// below the 8-byte header, a HOB running past the bytes, a GUID HOB shorter
// than its 24-byte header, or no end HOB is reported in error.
HobListDecode DecodeHobList(const std::vector<uint8_t> &bytes);
// "GUID_EXTENSION", "HANDOFF", ..., or "UNKNOWN".
std::string HobTypeName(uint16_t type);
// The bytes of the HOB list a scenario builds, end HOB included when the
// scenario appends one.
std::vector<uint8_t> ScenarioHobListBytes(const ScenarioSpec &scenario);

// A dumped HOB list as a scenario (`scenario from-hobs`).
struct ScenarioFromHobsOptions {
  std::string source;  // the dump's name, for the comments
  // The flash the scenario maps, for the memory the HOBs point at that no
  // window covers, and its [[flash]] table, written after the HOBs.
  std::vector<FlashWindowSpec> flash;
  std::string flash_table;
};
struct ScenarioFromHobs {
  std::string text;  // the scenario
  size_t hobs = 0;   // [[hob]] tables written
  std::optional<DecodeError> error;  // the list is malformed; no text
};
// Each HOB of Bytes becomes the typed table the reader knows for it when that
// table builds the same bytes, else a raw one; the end HOB is the platform's
// when it is the plain one. Reading the text and building its HOB list gives
// Bytes again.
ScenarioFromHobs WriteScenarioFromHobs(const std::vector<uint8_t> &bytes, const ScenarioFromHobsOptions &options);

// ---- flash device maps

struct FlashMapEntryRecord {
  uint64_t offset = 0;  // of the entry, from the start of the map
  EFI_GUID type{};
  EFI_GUID id{};
  uint64_t region_offset = 0;
  uint64_t region_size = 0;
  uint32_t attributes = 0;
  bool excluded = false;
  uint64_t address = 0;  // BaseAddress + RegionOffset, modulo 2^64
  // What the module's FlashMapLocateRegion answers for this entry (its type,
  // identity and instance among equal ones); only for counted entries of a
  // map the module accepts.
  std::optional<uint64_t> located_address;
  std::optional<uint64_t> located_size;
};

struct FlashMapDecode {
  uint64_t file_size = 0;
  bool has_header = false;  // the file holds at least the 28-byte header
  std::string signature;  // the first four bytes, non-printable ones as '.'
  uint32_t size = 0;
  uint32_t entry_offset = 0;
  uint32_t entry_size = 0;
  uint8_t checksum_byte = 0;
  uint8_t header_sum = 0;  // 0 when the checksum holds
  uint64_t base_address = 0;
  // The module's FlashMapValidateHeader on the map.
  EFI_STATUS header_status = 0;
  // The module's FlashMapGetRegionCount (counted entries, modulo 256).
  std::optional<uint8_t> counted;
  std::vector<FlashMapEntryRecord> entries;  // every entry the walk visits, excluded ones too
  std::vector<std::string> notes;            // oddities the module tolerates
  std::optional<DecodeError> error;          // the map is malformed
};

// Decodes a map with the module's own queries, run on a copy of Bytes.
FlashMapDecode DecodeFlashMap(const std::vector<uint8_t> &bytes);

// ---- flash images

// A "QFDM" signature in a flash image: the map there, decoded from its Size
// bytes, and why the module would refuse it.
struct FlashImageMap {
  uint64_t offset = 0;  // in the image
  bool accepted = false;
  std::string why;  // refused: the first fault
  FlashMapDecode decode;
};
// An "_FVH" signature: the EFI_FIRMWARE_VOLUME_HEADER it belongs to.
struct FlashImageVolume {
  uint64_t offset = 0;  // of the header, in the image
  uint64_t length = 0;  // FvLength
  uint16_t header_length = 0;
  EFI_GUID file_system{};
  std::string file_system_name;  // of the UEFI and PI standards, or ""
  bool checksum_ok = false;
  std::string problem;  // "" for a sound header inside the image
};
struct FlashImageContents {
  std::vector<FlashImageMap> maps;  // in image order, refused ones too
  std::vector<FlashImageVolume> volumes;
};
// Every map and volume signature of Image; reads nothing past it.
FlashImageContents FindInFlashImage(const std::vector<uint8_t> &image);

// The bytes of a map described by the keys of a "flash-map" HOB, at the top
// level of a TOML file; throws ScenarioError for bad input.
std::vector<uint8_t> BuildFlashMapFromText(const std::string &text, const std::string &file_name);

// A whole file; throws std::runtime_error naming the file when it cannot be
// read.
std::vector<uint8_t> ReadBinaryFile(const std::string &path);

}  // namespace quorvel::emu
