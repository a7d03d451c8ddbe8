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

// The bytes of a map described by the keys of a "flash-map" HOB, at the top
// level of a TOML file; throws ScenarioError for bad input.
std::vector<uint8_t> BuildFlashMapFromText(const std::string &text, const std::string &file_name);

// A whole file; throws std::runtime_error naming the file when it cannot be
// read.
std::vector<uint8_t> ReadBinaryFile(const std::string &path);

}  // namespace quorvel::emu
