// The flash device map decoder: the header and entry walk of the module's
// own map library, run on an aligned copy of the file, so that the dump
// shows exactly what the module would accept and find.
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <tuple>

#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/HostModule.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu {
namespace {

constexpr uint64_t kHeaderSize = sizeof(FLASH_MAP_HEADER);

// Points the module's map queries at Map for the lifetime of the object, as
// if the library had acquired it during boot, and puts back what was there.
class ScopedModuleFlashMap {
 public:
  explicit ScopedModuleFlashMap(FLASH_MAP_HEADER *map)
      : map_(Global<decltype(mFlashMap)>("mFlashMap")),
        ended_(Global<decltype(mFlashMapBootServicesEnded)>("mFlashMapBootServicesEnded")),
        saved_map_(*map_),
        saved_ended_(*ended_) {
    *map_ = map;
    *ended_ = FALSE;
  }
  ~ScopedModuleFlashMap() {
    *map_ = saved_map_;
    *ended_ = saved_ended_;
  }
  ScopedModuleFlashMap(const ScopedModuleFlashMap &) = delete;
  ScopedModuleFlashMap &operator=(const ScopedModuleFlashMap &) = delete;

 private:
  template <typename T>
  static T *Global(const char *name) {
    return static_cast<T *>(HostModuleGlobal(name));
  }

  FLASH_MAP_HEADER **map_;
  BOOLEAN *ended_;
  FLASH_MAP_HEADER *saved_map_;
  BOOLEAN saved_ended_;
};

// The host build's routine of that name, as the type it is declared with.
template <typename F>
F *ModuleRoutine(F *, const char *name) {
  return reinterpret_cast<F *>(const_cast<void *>(HostModuleRoutine(name)));
}
#define QUORVEL_MODULE_ROUTINE(Name) ModuleRoutine(static_cast<decltype(&Name)>(nullptr), #Name)

std::string Printable(const uint8_t *bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
  return text;
}

bool SameGuid(const EFI_GUID &left, const EFI_GUID &right) {
  return std::memcmp(&left, &right, sizeof(EFI_GUID)) == 0;
}

}  // namespace

FlashMapDecode DecodeFlashMap(const std::vector<uint8_t> &bytes) {
  FlashMapDecode decode;
  decode.file_size = bytes.size();
  if (bytes.size() < kHeaderSize) {
    decode.error = DecodeError{0, fmt::format("the file has {} bytes, fewer than the {}-byte map header",
                                              bytes.size(), kHeaderSize)};
    return decode;
  }
  // An 8-byte-aligned copy, as a map in a HOB or in flash would be.
  std::vector<uint64_t> storage((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  auto *map = reinterpret_cast<FLASH_MAP_HEADER *>(storage.data());
  decode.has_header = true;

  decode.signature = Printable(map->Signature, FLASH_MAP_SIGNATURE_SIZE);
  decode.size = map->Size;
  decode.entry_offset = map->EntryOffset;
  decode.entry_size = map->EntrySize;
  decode.checksum_byte = map->Reserved[0];
  decode.base_address = map->BaseAddress;
  for (size_t i = 0; i < kHeaderSize; ++i) decode.header_sum = static_cast<uint8_t>(decode.header_sum + bytes[i]);
  decode.header_status = QUORVEL_MODULE_ROUTINE(FlashMapValidateHeader)(map);

  // The queries trust Size; a map that claims more bytes than the file has
  // is not walked.
  if (map->Size > bytes.size()) {
    decode.error = DecodeError{offsetof(FLASH_MAP_HEADER, Size),
                               fmt::format("Size 0x{:X} runs past the end of the file ({} bytes)", map->Size,
                                           bytes.size())};
    return decode;
  }
  if (map->Size < kHeaderSize) {
    decode.notes.push_back(fmt::format("Size 0x{:X} is smaller than the {}-byte header", map->Size, kHeaderSize));
  }
  if (map->Size < bytes.size()) {
    decode.notes.push_back(fmt::format("{} byte(s) after the map's Size are not part of it",
                                       bytes.size() - map->Size));
  }
  if (map->EntryOffset < kHeaderSize) {
    decode.notes.push_back(fmt::format("EntryOffset 0x{:X} overlaps the header", map->EntryOffset));
  }
  if (decode.header_status == EFI_NOT_FOUND) {
    decode.error = DecodeError{0, fmt::format("signature \"{}\" is not \"QFDM\"", decode.signature)};
    return decode;
  }
  // The header check stops at the first fault it finds, so a bad checksum
  // hides a stride too small to walk; the walk below needs one entry at
  // least, whatever the checksum says.
  if (decode.header_status == EFI_VOLUME_CORRUPTED || map->EntrySize < FLASH_MAP_MINIMUM_ENTRY_SIZE) {
    decode.error = DecodeError{offsetof(FLASH_MAP_HEADER, EntrySize),
                               fmt::format("EntrySize {} is below the {}-byte entry: the entries cannot be walked",
                                           map->EntrySize, FLASH_MAP_MINIMUM_ENTRY_SIZE)};
    return decode;
  }

  // The walk needs only a stride of at least one entry, which holds here.
  (VOID) FlashMapWalkEntries(map, [&](const FLASH_MAP_ENTRY *entry) {
    FlashMapEntryRecord record;
    record.offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(entry) -
                                          reinterpret_cast<const uint8_t *>(map));
    std::memcpy(&record.type, &entry->RegionType, sizeof(EFI_GUID));
    std::memcpy(&record.id, &entry->RegionId, sizeof(EFI_GUID));
    record.region_offset = entry->RegionOffset;
    record.region_size = entry->RegionSize;
    record.attributes = entry->Attributes;
    record.excluded = !FlashMapEntryCounted(entry);
    record.address = map->BaseAddress + entry->RegionOffset;
    decode.entries.push_back(record);
    return FALSE;
  });

  if (decode.header_status != EFI_SUCCESS) {
    decode.error = DecodeError{offsetof(FLASH_MAP_HEADER, Reserved),
                               fmt::format("the header bytes sum to 0x{:02X}, not 0: the module refuses the map",
                                           decode.header_sum)};
    return decode;
  }

  // What the module's queries answer, entry by entry: each counted entry is
  // the Nth instance of its type and identity.
  ScopedModuleFlashMap scoped(map);
  UINT8 count = 0;
  if (QUORVEL_MODULE_ROUTINE(FlashMapGetRegionCount)(&count) == EFI_SUCCESS) decode.counted = count;
  std::vector<std::pair<EFI_GUID, EFI_GUID>> seen;
  for (FlashMapEntryRecord &record : decode.entries) {
    if (record.excluded) continue;
    size_t instance = 1;
    for (const auto &[type, id] : seen) instance += SameGuid(type, record.type) && SameGuid(id, record.id);
    seen.emplace_back(record.type, record.id);
    if (instance > UINT8_MAX) continue;
    UINT64 address = 0;
    UINT64 size = 0;
    if (QUORVEL_MODULE_ROUTINE(FlashMapLocateRegion)(&record.type, &record.id, static_cast<UINT8>(instance), &address, &size) ==
        EFI_SUCCESS) {
      record.located_address = address;
      record.located_size = size;
    }
  }
  if (decode.entries.size() > UINT8_MAX) {
    decode.notes.push_back(fmt::format("{} entries: the module counts them modulo 256", decode.entries.size()));
  }
  return decode;
}

std::vector<uint8_t> ReadBinaryFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot open the file", path));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("{}: cannot read the file", path));
  return bytes;
}

}  // namespace quorvel::emu
