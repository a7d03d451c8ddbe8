// A dumped HOB list written back as a scenario. Each HOB becomes the typed
// [[hob]] table the reader knows for it when that table builds the very same
// bytes, and a raw one otherwise: every table is read back and built before
// it is kept, so the scenario reproduces the list byte for byte whatever it
// holds. The memory the HOBs point at is listed in a comment, so that the
// user sees which flash the run still needs.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "Guid/QuorvelGuids.h"
#include "Pi/PiHob.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/Report.h"
#include "Scenario/ScenarioFileReader.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

// HOB layouts of the PI standard (volume 3) that the module does
// not read, for the comments that say what a raw HOB is and where it points.
#pragma pack(push, 1)
struct MEMORY_ALLOCATION_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  UINT64 MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(MEMORY_ALLOCATION_HOB) == 48);
static_assert(offsetof(MEMORY_ALLOCATION_HOB, MemoryBaseAddress) == 24);

struct RESOURCE_DESCRIPTOR_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(RESOURCE_DESCRIPTOR_HOB) == 48);
static_assert(offsetof(RESOURCE_DESCRIPTOR_HOB, PhysicalStart) == 32);

// The firmware-volume HOBs (FV, FV2, FV3), the memory-pool and the capsule
// HOB all start with the base and the length of what they describe.
struct BASE_LENGTH_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  UINT64 BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(BASE_LENGTH_HOB) == 24);

struct CPU_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(CPU_HOB) == 16);
#pragma pack(pop)

constexpr UINT16 kHobTypeMemoryPool = 0x0007;
constexpr UINT16 kHobTypeFv2 = 0x0009;
constexpr UINT16 kHobTypeUefiCapsule = 0x000B;
constexpr UINT16 kHobTypeFv3 = 0x000C;

constexpr size_t kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kHobAlignment = 8;
constexpr size_t kHexBytesPerLine = 16;
// A map with more entries than this is written as plain GUID HOB data: no
// real map comes near it, and its tables would only bury the file.
constexpr size_t kMaxTypedMapEntries = 255;

// The lengths the debug-level and recovery tables give their HOBs.
constexpr uint16_t kDebugLevelHobLength = 32;
constexpr uint16_t kRecoveryHobLength = 32;

const char *kResourceTypes[] = {"system memory", "memory-mapped I/O", "I/O",
                                "firmware device", "memory-mapped I/O port", "reserved memory", "I/O reserved"};

template <typename T>
T ReadAt(const std::vector<uint8_t> &bytes, size_t at) {
  T value{};
  if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// A TOML number: hex, and a string past the signed 64-bit range of TOML
// integers.
std::string Number(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? fmt::format("\"0x{:X}\"", value) : fmt::format("0x{:X}", value);
}

std::string GuidValue(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return fmt::format("\"{}\"", name.empty() ? GuidToString(guid) : name);
}

// Bytes as a hex string the reader accepts: one line for a few bytes, a
// multi-line string of 16 bytes a line for more.
std::string HexValue(const uint8_t *bytes, size_t count) {
  std::string text;
  if (count <= kHexBytesPerLine) {
    for (size_t i = 0; i < count; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
    return fmt::format("\"{}\"", text);
  }
  text = "\"\"\"\n";
  for (size_t i = 0; i < count; ++i) {
    text += fmt::format("{:02X}{}", bytes[i], (i + 1) % kHexBytesPerLine == 0 || i + 1 == count ? "\n" : " ");
  }
  return text + "\"\"\"";
}

bool SameGuid(const EFI_GUID &left, const EFI_GUID &right) {
  return std::memcmp(&left, &right, sizeof(EFI_GUID)) == 0;
}

// One HOB of the dump: where it is, its bytes, and its data past the GUID
// HOB header when it is one.
struct DumpedHob {
  const HobRecord &record;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> Data() const { return {bytes.begin() + kGuidHobHeaderSize, bytes.end()}; }
  uint16_t NaturalLength(size_t data_size) const {
    return static_cast<uint16_t>(kGuidHobHeaderSize + (data_size + kHobAlignment - 1) / kHobAlignment * kHobAlignment);
  }
};

// The `length` line a GUID HOB table needs when its HobLength is not the one
// its data would give.
std::string ForcedLength(const DumpedHob &hob, size_t data_size) {
  return hob.record.length == hob.NaturalLength(data_size) ? "" : fmt::format("length = {}\n", hob.record.length);
}

// True when Table, read as the only HOB of a scenario, builds exactly Bytes.
bool BuildsTheSameBytes(const std::string &table, const std::vector<uint8_t> &bytes) {
  try {
    const ScenarioSpec spec = ParseScenarioText("[platform]\nend_hob = false\n[[hob]]\n" + table, "<hob>");
    return ScenarioHobListBytes(spec) == bytes;
  } catch (const ScenarioError &) {
    return false;
  }
}

std::string HandoffTable(const DumpedHob &hob) {
  const uint32_t boot_mode = ReadAt<uint32_t>(hob.bytes, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
  const std::string name = scenario_file::BootModeName(boot_mode);
  return fmt::format("type = \"handoff\"\nboot_mode = {}\n", name.empty() ? Number(boot_mode) : "\"" + name + "\"");
}

std::string PlatformInfoTable(const DumpedHob &hob) {
  const std::vector<uint8_t> data = hob.Data();
  if (data.size() < kPlatformInfoDataSize) return "";
  return fmt::format("type = \"platform-info\"\ninfo_word = 0x{:X}\ninfo_byte = 0x{:X}\ninfo_pair = [0x{:X}, 0x{:X}]\n{}",
                     ReadAt<uint32_t>(data, kPlatformInfoWordOffset), ReadAt<uint8_t>(data, kPlatformInfoByteOffset),
                     ReadAt<uint32_t>(data, kPlatformInfoPairOffset),
                     ReadAt<uint32_t>(data, kPlatformInfoPairOffset + sizeof(uint32_t)),
                     ForcedLength(hob, kPlatformInfoDataSize));
}

std::string DebugLevelTable(const DumpedHob &hob) {
  if (hob.record.length < kGuidHobHeaderSize + sizeof(uint32_t)) return "";
  return fmt::format("type = \"debug-level\"\nlevel = 0x{:X}\n{}", ReadAt<uint32_t>(hob.Data(), 0),
                     hob.record.length == kDebugLevelHobLength ? "" : fmt::format("length = {}\n", hob.record.length));
}

std::string RecoveryTable(const DumpedHob &hob) {
  if (hob.record.length < kGuidHobHeaderSize + sizeof(uint64_t)) return "";
  return fmt::format("type = \"recovery-flash-map\"\naddress = {}\n{}", Number(ReadAt<uint64_t>(hob.Data(), 0)),
                     hob.record.length == kRecoveryHobLength ? "" : fmt::format("length = {}\n", hob.record.length));
}

// The bytes the map builder makes for Header's layout with Entries entries:
// the header, or up to the end of the last entry.
uint64_t BuiltMapSize(const FLASH_MAP_HEADER &header, uint64_t entries) {
  if (entries == 0) return sizeof(FLASH_MAP_HEADER);
  const uint64_t last = header.EntryOffset + (entries - 1) * uint64_t{header.EntrySize};
  return std::max<uint64_t>(sizeof(FLASH_MAP_HEADER),
                            last + std::max<uint64_t>(header.EntrySize, sizeof(FLASH_MAP_ENTRY)));
}

// The map keys of a flash device map held in Data, with Entries entries.
std::string FlashMapKeys(const std::vector<uint8_t> &data, size_t entries, const std::string &entry_table) {
  const auto &header = *reinterpret_cast<const FLASH_MAP_HEADER *>(data.data());
  std::string text;
  const std::string signature(reinterpret_cast<const char *>(header.Signature), FLASH_MAP_SIGNATURE_SIZE);
  if (signature != "QFDM") text += fmt::format("signature = \"{}\"\n", signature);
  if (header.EntryOffset != sizeof(FLASH_MAP_HEADER)) text += fmt::format("entry_offset = {}\n", header.EntryOffset);
  if (header.EntrySize != sizeof(FLASH_MAP_ENTRY)) text += fmt::format("entry_size = {}\n", header.EntrySize);
  text += fmt::format("base_address = {}\n", Number(ReadAt<uint64_t>(data, offsetof(FLASH_MAP_HEADER, BaseAddress))));
  // Size and the checksum are left to the builder when it makes the same
  // ones; a map that holds them otherwise says so.
  if (header.Size != BuiltMapSize(header, entries)) text += fmt::format("size = {}\n", header.Size);
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FLASH_MAP_HEADER); ++i) sum = static_cast<uint8_t>(sum + data[i]);
  if (sum != 0) text += fmt::format("checksum = 0x{:02X}\n", header.Reserved[0]);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = header.EntryOffset + i * size_t{header.EntrySize};
    const auto type = ReadAt<EFI_GUID>(data, at + offsetof(FLASH_MAP_ENTRY, RegionType));
    const auto id = ReadAt<EFI_GUID>(data, at + offsetof(FLASH_MAP_ENTRY, RegionId));
    const auto attributes = ReadAt<uint32_t>(data, at + offsetof(FLASH_MAP_ENTRY, Attributes));
    text += fmt::format("\n  [[{}]]\n  type = {}\n", entry_table, GuidValue(type));
    if (!SameGuid(id, EFI_GUID{})) text += fmt::format("  id = {}\n", GuidValue(id));
    text += fmt::format("  offset = {}\n  size = {}\n",
                        Number(ReadAt<uint64_t>(data, at + offsetof(FLASH_MAP_ENTRY, RegionOffset))),
                        Number(ReadAt<uint64_t>(data, at + offsetof(FLASH_MAP_ENTRY, RegionSize))));
    if ((attributes & ~FLASH_MAP_ENTRY_EXCLUDED) != 0) {
      text += fmt::format("  attributes = 0x{:X}\n", attributes & ~FLASH_MAP_ENTRY_EXCLUDED);
    }
    if ((attributes & FLASH_MAP_ENTRY_EXCLUDED) != 0) text += "  excluded = true\n";
  }
  return text;
}

// The candidate "flash-map" tables of a map HOB: its entries as the module
// walks them (wholly inside Size), or as many as its data holds.
std::vector<std::string> FlashMapTables(const DumpedHob &hob) {
  const std::vector<uint8_t> data = hob.Data();
  if (data.size() < sizeof(FLASH_MAP_HEADER)) return {};
  const auto &header = *reinterpret_cast<const FLASH_MAP_HEADER *>(data.data());
  for (uint8_t c : header.Signature) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return {};
  }
  const uint64_t stride = header.EntrySize;
  const auto fitting = [&](uint64_t limit) -> uint64_t {
    const uint64_t span = std::max<uint64_t>(stride, sizeof(FLASH_MAP_ENTRY));
    if (header.EntryOffset > limit || span > limit - header.EntryOffset) return 0;
    return stride == 0 ? 1 : (limit - header.EntryOffset - span) / stride + 1;
  };
  std::set<uint64_t> counts = {fitting(std::min<uint64_t>(header.Size, data.size())), fitting(data.size())};
  std::vector<std::string> tables;
  for (uint64_t entries : counts) {
    if (entries > kMaxTypedMapEntries) continue;
    tables.push_back("type = \"flash-map\"\n" + ForcedLength(hob, BuiltMapSize(header, entries)) +
                     FlashMapKeys(data, entries, "hob.entry"));
  }
  return tables;
}

// Trailing zeros are left to `size`, which pads the data with them.
std::string GuidTable(const DumpedHob &hob) {
  const std::vector<uint8_t> data = hob.Data();
  size_t given = data.size();
  while (given > 0 && data[given - 1] == 0) --given;
  std::string text = fmt::format("type = \"guid\"\nguid = {}\n", GuidValue(*hob.record.guid));
  if (given != 0) text += fmt::format("data = {}\n", HexValue(data.data(), given));
  if (given != data.size()) text += fmt::format("size = {}\n", data.size());
  return text + ForcedLength(hob, data.size());
}

std::string RawTable(const std::vector<uint8_t> &bytes) {
  return fmt::format("type = \"raw\"\ndata = {}\n", HexValue(bytes.data(), bytes.size()));
}

// The tables that may stand for a HOB, the most telling first; raw bytes
// always do.
std::vector<std::string> Candidates(const DumpedHob &hob) {
  std::vector<std::string> tables;
  if (hob.record.type == EFI_HOB_TYPE_HANDOFF) tables.push_back(HandoffTable(hob));
  if (hob.record.guid) {
    const EFI_GUID &name = *hob.record.guid;
    if (SameGuid(name, gPlatformInfoHobGuid)) tables.push_back(PlatformInfoTable(hob));
    if (SameGuid(name, gDebugMessageConfigGuid)) tables.push_back(DebugLevelTable(hob));
    if (SameGuid(name, gRecoveryFlashDeviceMapHobGuid)) tables.push_back(RecoveryTable(hob));
    if (SameGuid(name, gFlashDeviceMapHobGuid)) {
      for (std::string &table : FlashMapTables(hob)) tables.push_back(std::move(table));
    }
    tables.push_back(GuidTable(hob));
  }
  tables.push_back(RawTable(hob.bytes));
  return tables;
}

// Memory a HOB points at: its range and what it is.
struct PointedMemory {
  uint64_t base = 0;
  uint64_t size = 0;  // 0: only the address is known
  std::string what;
};

std::string ResourceTypeName(uint32_t type) {
  return type < std::size(kResourceTypes) ? kResourceTypes[type] : fmt::format("resource type 0x{:X}", type);
}

// What the comment above a HOB's table says about it, and the memory it
// points at.
std::string Describe(const DumpedHob &hob, std::vector<PointedMemory> &memory) {
  const HobRecord &record = hob.record;
  const std::string guid_name = record.guid ? GuidName(*record.guid) : "";
  const std::string at =
      fmt::format("the {} HOB at 0x{:X}", guid_name.empty() ? HobTypeName(record.type) : guid_name, record.offset);
  switch (record.type) {
    case EFI_HOB_TYPE_HANDOFF: {
      if (record.length < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return "";
      const auto table = ReadAt<EFI_HOB_HANDOFF_INFO_TABLE>(hob.bytes, 0);
      if (table.EfiMemoryTop > table.EfiMemoryBottom) {
        memory.push_back({table.EfiMemoryBottom, table.EfiMemoryTop - table.EfiMemoryBottom,
                          "the HOB memory of " + at + " (the platform places its own list)"});
      }
      std::string text = fmt::format("version 0x{:X}, BootMode 0x{:02X}", table.Version, table.BootMode);
      if (table.EfiMemoryTop != 0 || table.EfiMemoryBottom != 0) {
        text += fmt::format(", HOB memory 0x{:X}-0x{:X}", table.EfiMemoryBottom, table.EfiMemoryTop);
      }
      return text;
    }
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
      if (record.length < sizeof(MEMORY_ALLOCATION_HOB)) return "";
      const auto hob_fields = ReadAt<MEMORY_ALLOCATION_HOB>(hob.bytes, 0);
      const std::string type = scenario_file::MemoryTypeName(hob_fields.MemoryType);
      const std::string name = GuidName(hob_fields.Name);
      memory.push_back({hob_fields.MemoryBaseAddress, hob_fields.MemoryLength, "memory allocated by " + at});
      return fmt::format("0x{:X} bytes at 0x{:X}, {}{}", hob_fields.MemoryLength, hob_fields.MemoryBaseAddress,
                         type.empty() ? fmt::format("memory type {}", hob_fields.MemoryType) : type,
                         SameGuid(hob_fields.Name, EFI_GUID{}) ? ""
                         : name.empty()                        ? ", " + GuidToString(hob_fields.Name)
                                                               : ", " + name);
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
      if (record.length < sizeof(RESOURCE_DESCRIPTOR_HOB)) return "";
      const auto hob_fields = ReadAt<RESOURCE_DESCRIPTOR_HOB>(hob.bytes, 0);
      memory.push_back({hob_fields.PhysicalStart, hob_fields.ResourceLength,
                        ResourceTypeName(hob_fields.ResourceType) + " described by " + at});
      return fmt::format("{}, 0x{:X} bytes at 0x{:X}, attributes 0x{:X}", ResourceTypeName(hob_fields.ResourceType),
                         hob_fields.ResourceLength, hob_fields.PhysicalStart, hob_fields.ResourceAttribute);
    }
    case EFI_HOB_TYPE_FV:
    case kHobTypeFv2:
    case kHobTypeFv3:
    case kHobTypeMemoryPool:
    case kHobTypeUefiCapsule: {
      if (record.length < sizeof(BASE_LENGTH_HOB)) return "";
      const auto hob_fields = ReadAt<BASE_LENGTH_HOB>(hob.bytes, 0);
      const bool volume = record.type == EFI_HOB_TYPE_FV || record.type == kHobTypeFv2 || record.type == kHobTypeFv3;
      memory.push_back({hob_fields.BaseAddress, hob_fields.Length,
                        (volume ? "the firmware volume of " : "the memory of ") + at});
      return fmt::format("{}0x{:X} bytes at 0x{:X}", volume ? "a firmware volume, " : "", hob_fields.Length,
                         hob_fields.BaseAddress);
    }
    case EFI_HOB_TYPE_CPU: {
      if (record.length < sizeof(CPU_HOB)) return "";
      const auto hob_fields = ReadAt<CPU_HOB>(hob.bytes, 0);
      return fmt::format("{}-bit memory space, {}-bit I/O space", hob_fields.SizeOfMemorySpace,
                         hob_fields.SizeOfIoSpace);
    }
    case EFI_HOB_TYPE_GUID_EXTENSION: {
      const std::vector<uint8_t> data = hob.Data();
      if (SameGuid(*record.guid, gRecoveryFlashDeviceMapHobGuid) && data.size() >= sizeof(uint64_t)) {
        memory.push_back({ReadAt<uint64_t>(data, 0), 0, "the flash device map named by " + at + "; the module reads it"});
      }
      if (SameGuid(*record.guid, gFlashDeviceMapHobGuid) && data.size() >= sizeof(FLASH_MAP_HEADER)) {
        const FlashMapDecode map = DecodeFlashMap(data);
        bool first_volume = true;
        for (const FlashMapEntryRecord &entry : map.entries) {
          if (entry.excluded) continue;
          const std::string name = GuidName(entry.type);
          const bool volume = SameGuid(entry.type, gVariableFvRegionTypeGuid) && first_volume;
          if (volume) first_volume = false;
          memory.push_back({entry.address, entry.region_size,
                            fmt::format("the {} region of the map in {}{}", name.empty() ? GuidToString(entry.type) : name,
                                        at, volume ? "; the module reads its volume header" : "")});
        }
      }
      const std::string name = GuidName(*record.guid);
      return name.empty() ? GuidToString(*record.guid) : name;
    }
    default:
      return "";
  }
}

bool Covered(const PointedMemory &memory, const std::vector<FlashWindowSpec> &windows) {
  const uint64_t size = memory.size == 0 ? 1 : memory.size;
  for (const FlashWindowSpec &window : windows) {
    if (memory.base >= window.base && memory.base - window.base < window.bytes.size() &&
        size <= window.bytes.size() - (memory.base - window.base)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ScenarioFromHobs WriteScenarioFromHobs(const std::vector<uint8_t> &bytes, const ScenarioFromHobsOptions &options) {
  ScenarioFromHobs result;
  const HobListDecode decode = DecodeHobList(bytes);
  if (decode.error) {
    result.error = decode.error;
    return result;
  }

  // The end HOB is the platform's own when it is the plain 8-byte one and
  // nothing follows it; otherwise it, and what follows, are written raw.
  const HobRecord &end = decode.hobs.back();
  const std::vector<uint8_t> plain_end = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
  const bool own_end = decode.bytes_after_end == 0 &&
                       std::equal(plain_end.begin(), plain_end.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end.offset));

  std::vector<PointedMemory> memory;
  std::string tables;
  for (const HobRecord &record : decode.hobs) {
    if (&record == &end && own_end) break;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(record.offset);
    DumpedHob hob{record, {begin, begin + record.length}};
    const std::string about = Describe(hob, memory);
    tables += fmt::format("\n# 0x{:06X}  {}, {} bytes{}\n[[hob]]\n", record.offset, HobTypeName(record.type),
                          record.length, about.empty() ? "" : ": " + about);
    for (const std::string &candidate : Candidates(hob)) {
      if (!candidate.empty() && BuildsTheSameBytes(candidate, hob.bytes)) {
        tables += candidate;
        break;
      }
    }
    ++result.hobs;
  }
  if (!own_end && decode.bytes_after_end != 0) {
    const uint64_t after = end.offset + end.length;
    tables += fmt::format("\n# 0x{:06X}  {} byte(s) after the end HOB\n[[hob]]\n{}", after, decode.bytes_after_end,
                          RawTable({bytes.begin() + static_cast<std::ptrdiff_t>(after), bytes.end()}));
  }

  std::string text = fmt::format(
      "# Written by quorvel-emu scenario from-hobs from {}: {} HOB(s), {} bytes.\n"
      "# `quorvel-emu hob dump --from` this file gives those bytes again, byte for byte.\n",
      options.source, decode.hobs.size(), bytes.size());
  text += fmt::format("description = \"The HOB list of {}, replayed.\"\n", options.source);

  std::vector<std::string> uncovered;
  std::stable_sort(memory.begin(), memory.end(),
                   [](const PointedMemory &left, const PointedMemory &right) { return left.base < right.base; });
  for (const PointedMemory &pointed : memory) {
    if (Covered(pointed, options.flash)) continue;
    const std::string range = pointed.size == 0 ? fmt::format("0x{:X}", pointed.base)
                                                : fmt::format("0x{:X}-0x{:X}", pointed.base,
                                                              pointed.base + pointed.size - 1);
    uncovered.push_back(fmt::format("#   {:<23}  {}", range, pointed.what));
  }
  if (!uncovered.empty()) {
    text += "\n# Memory the HOBs point at that no [[flash]] window covers. Of these the\n"
            "# module reads only what says so; a read of memory that is not there\n"
            "# stops the run (a module-fault). Map the flash that holds it:\n"
            "# [[flash]] file = \"board.bin\" places an image so that it ends at 4 GiB\n"
            "# (from-hobs --flash board.bin writes that table).\n";
    for (const std::string &line : uncovered) text += line + "\n";
  }
  if (!own_end) text += "\n[platform]\nend_hob = false     # the list's own end HOB is below, as it was dumped\n";
  text += tables;
  if (!options.flash_table.empty()) text += "\n" + options.flash_table;
  result.text = text;
  return result;
}

}  // namespace quorvel::emu
