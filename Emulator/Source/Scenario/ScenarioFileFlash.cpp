// The flash parts of a scenario: [[flash]] windows with their contents (a
// board's flash image read from a file, firmware-volume headers, flash device
// maps, raw bytes), and the two HOBs that lead the module to a map,
// "flash-map" (the map in the HOB) and "recovery-flash-map" (the map's
// address).
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Devices/PciExpressWindow.h"
#include "Guid/QuorvelGuids.h"
#include "Pi/PiHob.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

constexpr uint64_t kFlashPageSize = 0x1000;
// Larger windows than any flash part, and addresses past the lower half of
// the x86-64 address space, are refused.
constexpr uint64_t kMaxFlashWindowSize = 64ull << 20;
constexpr uint64_t kUserAddressLimit = 1ull << 47;
// Linux maps nothing in the first 64 KiB of a process (vm.mmap_min_addr), so
// a window there could never be mapped.
constexpr uint64_t kLowestFlashBase = 0x10000;
constexpr uint64_t kErasedFlashByte = 0xFF;
// A board decodes its flash part so that the part ends at 4 GiB, where the
// processor fetches its first instruction.
constexpr uint64_t kFlashTop = 1ull << 32;

constexpr uint16_t kDefaultFvHeaderLength = 0x48;

constexpr size_t kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kHobAlignment = 8;
constexpr uint64_t kMaxHobLength = UINT16_MAX;

SourceLocation LocationOf(const TableReader &table) {
  const auto begin = table.Table().Where();
  return SourceLocation{table.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
}

// "auto" or a number; nullopt for "auto" or when the key is absent.
std::optional<uint64_t> AutoOrNumber(const TableReader &table, const char *key, uint64_t max,
                                     std::string_view width_name, std::initializer_list<const char *> words,
                                     std::string *word) {
  const TomlNode *node = table.Node(key);
  if (!node) return std::nullopt;
  if (const auto *text = node->AsString()) {
    for (const char *allowed : words) {
      if ((*text) == allowed) {
        *word = allowed;
        return std::nullopt;
      }
    }
    const std::string value(*text);
    const bool hex = value.size() > 1 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (!hex && value.find_first_not_of("0123456789") != std::string::npos) {
      table.FailAt(key, fmt::format("\"{}\" is not a value here", value),
                   fmt::format("give a number or one of: {}", fmt::join(words, ", ")));
    }
  }
  return ReadUnsigned(table.File(), *node, table.KeyPath(key), max, width_name);
}

// The flash image a window's `file` names, relative to the file the key was
// written in (an included file's keys are relative to that file).
std::vector<uint8_t> ReadFlashImage(const TableReader &flash) {
  const auto name = flash.String("file");
  const TomlNode *node = flash.Node("file");
  if (name->empty()) flash.FailAt("file", "the file name is empty", "e.g. file = \"board.bin\"");
  const std::string &written_in = node->Source().name;
  const std::string scenario = !written_in.empty() ? written_in : flash.File().name;
  const std::filesystem::path path = std::filesystem::path(scenario).parent_path() / std::filesystem::path(*name);
  const std::string hint = "the path is relative to the scenario file";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    flash.FailAt("file", fmt::format("cannot read the flash image {}: no such file", path.string()), hint);
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    flash.FailAt("file", fmt::format("cannot read the flash image {}: not a regular file", path.string()), hint);
  }
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > kMaxFlashWindowSize) {
    flash.FailAt("file", fmt::format("the flash image {} has 0x{:X} bytes, more than the largest flash window "
                                     "(64 MiB)",
                                     path.string(), size));
  }
  // Read in pieces up to one byte past the limit: a file whose size the
  // system cannot tell ahead (under /proc) is bounded all the same.
  std::ifstream in(path, std::ios::binary);
  if (!in) flash.FailAt("file", fmt::format("cannot read the flash image {}: {}", path.string(), std::strerror(errno)));
  std::vector<uint8_t> bytes;
  constexpr size_t kPiece = 1 << 20;
  while (in && bytes.size() <= kMaxFlashWindowSize) {
    const size_t had = bytes.size();
    bytes.resize(had + kPiece);
    in.read(reinterpret_cast<char *>(bytes.data() + had), kPiece);
    bytes.resize(had + static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) flash.FailAt("file", fmt::format("cannot read the flash image {}", path.string()));
  if (bytes.size() > kMaxFlashWindowSize) {
    flash.FailAt("file", fmt::format("the flash image {} has more than 0x{:X} bytes, more than the largest flash "
                                     "window (64 MiB)",
                                     path.string(), kMaxFlashWindowSize));
  }
  if (bytes.empty()) flash.FailAt("file", fmt::format("the flash image {} is empty", path.string()));
  return bytes;
}

void ReadFlashMapEntry(const TableReader &entry, FlashMap &map) {
  const TomlNode *type = entry.Node("type");
  if (!type) entry.Missing("type", "e.g. type = \"gVariableRegionTypeGuid\"");
  const EFI_GUID region_type = ReadGuid(entry.File(), *type, entry.KeyPath("type"));
  EFI_GUID region_id{};
  if (const TomlNode *id = entry.Node("id")) region_id = ReadGuid(entry.File(), *id, entry.KeyPath("id"));
  const uint64_t offset = entry.Unsigned("offset", UINT64_MAX, "u64").value_or(0);
  const uint64_t size = entry.Unsigned("size", UINT64_MAX, "u64").value_or(0);
  const uint32_t attributes = static_cast<uint32_t>(entry.Unsigned("attributes", UINT32_MAX, "u32").value_or(0));
  map.Entry(region_type, region_id, offset, size, attributes);
  if (entry.Bool("excluded").value_or(false)) map.Excluded();
}

}  // namespace

std::vector<uint8_t> ReadFlashMap(const TableReader &table) {
  FlashMap map;
  if (auto signature = table.String("signature")) {
    if (signature->size() != 4) {
      table.FailAt("signature", fmt::format("\"{}\" is not four characters", *signature), "e.g. signature = \"QFDX\"");
    }
    map.Signature(*signature);
  }
  std::string word;
  if (auto size = AutoOrNumber(table, "size", UINT32_MAX, "u32", {"auto"}, &word)) {
    map.Size(static_cast<uint32_t>(*size));
  }
  if (auto offset = table.Unsigned("entry_offset", UINT32_MAX, "u32")) map.EntryOffset(static_cast<uint32_t>(*offset));
  if (auto stride = table.Unsigned("entry_size", UINT32_MAX, "u32")) map.EntrySize(static_cast<uint32_t>(*stride));
  if (auto base = table.Unsigned("base_address", UINT64_MAX, "u64")) map.BaseAddress(*base);
  word.clear();
  if (auto checksum = AutoOrNumber(table, "checksum", UINT8_MAX, "u8", {"auto", "wrong"}, &word)) {
    map.Checksum(static_cast<uint8_t>(*checksum));
  } else if (word == "wrong") {
    map.BadChecksum();
  }
  table.ForEachTable("entry", [&](const TableReader &entry) { ReadFlashMapEntry(entry, map); });
  // A map larger than any flash window could lie nowhere (a HOB holds less),
  // and building it would only exhaust memory.
  const uint64_t built = map.BuiltSize();
  if (built > kMaxFlashWindowSize) {
    const auto offset = table.Unsigned("entry_offset", UINT32_MAX, "u32");
    const char *key = offset && *offset + sizeof(FLASH_MAP_ENTRY) > kMaxFlashWindowSize ? "entry_offset"
                      : table.Node("entry_size")                                          ? "entry_size"
                                                                                          : "entry";
    table.FailAt(key, fmt::format("the map would take 0x{:X} bytes, more than the largest flash window (64 MiB)", built),
                 "lower entry_offset or entry_size");
  }
  return map.Build();
}

HobSpec ReadFlashMapHob(const TableReader &hob) {
  HobSpec spec;
  spec.kind = HobSpec::Kind::Guid;
  spec.guid = gFlashDeviceMapHobGuid;
  spec.data = ReadFlashMap(hob);
  spec.length = ReadForcedHobLength(hob, spec.data.size());
  return spec;
}

HobSpec ReadRecoveryFlashMapHob(const TableReader &hob) {
  const auto address = hob.Unsigned("address", UINT64_MAX, "u64");
  if (!address) hob.Missing("address", "the map's address, e.g. address = 0x7F01F000");
  HobSpec spec;
  spec.kind = HobSpec::Kind::Guid;
  spec.guid = gRecoveryFlashDeviceMapHobGuid;
  for (size_t i = 0; i < sizeof(uint64_t); ++i) spec.data.push_back(static_cast<uint8_t>(*address >> (8 * i)));
  spec.length = ReadForcedHobLength(hob, spec.data.size());
  return spec;
}

std::optional<uint16_t> ReadForcedHobLength(const TableReader &hob, size_t data_size) {
  if (auto length = hob.Unsigned("length", kMaxHobLength, "HOB length (u16)")) {
    if (*length < kGuidHobHeaderSize) {
      hob.FailAt("length", fmt::format("length {} is below the {}-byte GUID HOB header", *length, kGuidHobHeaderSize),
                 "use a raw HOB for a shorter one");
    }
    return static_cast<uint16_t>(*length);
  }
  const size_t natural = kGuidHobHeaderSize + (data_size + kHobAlignment - 1) / kHobAlignment * kHobAlignment;
  if (natural > kMaxHobLength) {
    hob.FailHere(fmt::format("{} data bytes make a HOB of {} bytes, more than a HOB length holds ({})", data_size,
                             natural, kMaxHobLength));
  }
  return std::nullopt;
}

FlashWindowSpec ReadFlashWindow(const TableReader &flash, const std::vector<FlashWindowSpec> &earlier) {
  // Read first, so that it comes before file in the hint ("fil: did you mean
  // fill?").
  const auto fill = flash.Unsigned("fill", UINT8_MAX, "u8").value_or(kErasedFlashByte);
  // Known from the start: size is near file, and a mistake read before it
  // must not make it look like its misspelling (see TableReader::ReadAll).
  flash.Accept("size");
  // A flash image gives the window its first bytes and, unless they are
  // given, its size and its place: the part ends at 4 GiB, as on a board.
  std::vector<uint8_t> image;
  if (flash.Has("file")) {
    image = ReadFlashImage(flash);
  } else if (!flash.Has("base")) {
    flash.Missing("base", "e.g. base = 0xFF000000 for a 16 MiB part that ends at 4 GiB");
  }
  auto size = flash.Unsigned("size", kMaxFlashWindowSize, "flash window size (at most 64 MiB)");
  if (!size && !image.empty()) {
    if (image.size() % kFlashPageSize != 0) {
      flash.FailAt("file", fmt::format("the flash image has 0x{:X} bytes, not a whole number of 4 KiB pages",
                                       image.size()),
                   fmt::format("give size = 0x{:X} to pad it with the fill byte",
                               (image.size() + kFlashPageSize - 1) / kFlashPageSize * kFlashPageSize));
    }
    size = image.size();
  }
  if (!size) flash.Missing("size", "e.g. size = 0x20000, or file = \"board.bin\" for a flash image");
  if (*size == 0 || *size % kFlashPageSize != 0) {
    flash.FailAt("size", fmt::format("0x{:X} is not a whole number of 4 KiB pages", *size));
  }
  if (image.size() > *size) {
    flash.FailAt("size", fmt::format("the flash image has 0x{:X} bytes, more than the 0x{:X}-byte window",
                                     image.size(), *size),
                 "leave size out to take the image's size");
  }
  auto base = flash.Unsigned("base", UINT64_MAX, "u64");
  if (!base && !image.empty()) base = kFlashTop - *size;
  if (!base) flash.Missing("base", "e.g. base = 0xFF000000 for a 16 MiB part that ends at 4 GiB");
  const char *base_key = flash.Has("base") ? "base" : "file";
  if (*base % kFlashPageSize != 0) {
    flash.FailAt(base_key, fmt::format("0x{:X} is not 4 KiB aligned", *base), "flash windows cover whole pages");
  }
  if (*base >= kUserAddressLimit || *size > kUserAddressLimit - *base) {
    flash.FailAt(base_key,
                 fmt::format("0x{:X}-0x{:X} lies outside the user address space", *base, *base + *size - 1),
                 "place flash below 4 GiB, e.g. base = 0xFF000000 for a 16 MiB part");
  }
  // The platform decodes PCI configuration space there; flash would hide it.
  if (*base < kPciExpressWindowBase + kPciExpressWindowSize && kPciExpressWindowBase < *base + *size) {
    flash.FailAt(base_key,
                 fmt::format("0x{:X}-0x{:X} overlaps the PCI Express window at 0x{:X}-0x{:X}", *base,
                             *base + *size - 1, kPciExpressWindowBase,
                             kPciExpressWindowBase + kPciExpressWindowSize - 1),
                 "place flash below it or above it, e.g. base = 0xFF000000");
  }
  if (*base < kLowestFlashBase) {
    flash.FailAt("base", fmt::format("0x{:X} lies in the first 64 KiB, which the host never maps", *base),
                 "place flash at 0x10000 or above, e.g. base = 0x7F000000");
  }
  for (const FlashWindowSpec &other : earlier) {
    if (*base < other.base + other.bytes.size() && other.base < *base + *size) {
      flash.FailAt(base_key, fmt::format("overlaps {} at 0x{:X}", other.key, other.base),
                   fmt::format("{} was given at line {}", other.key, other.where.line));
    }
  }
  FlashWindow window(*base, *size, static_cast<uint8_t>(fill));
  if (!image.empty()) window.Put(0, image);
  // Contents that do not fit name their own key.
  auto put = [&](const TableReader &item, uint64_t at, const std::vector<uint8_t> &bytes) {
    if (at > *size || bytes.size() > *size - at) {
      item.FailAt("at", fmt::format("{} byte(s) at 0x{:X} end past the 0x{:X}-byte window", bytes.size(), at, *size),
                  "raise the window's size or move the contents");
    }
    window.Put(at, bytes);
  };
  auto at_of = [](const TableReader &item) {
    const auto at = item.Unsigned("at", UINT64_MAX, "offset in the window");
    if (!at) item.Missing("at", "the offset from the window's base, e.g. at = 0x1000");
    return *at;
  };
  // The image first, then volumes, maps and raw bytes, so that each can
  // overwrite what came before it.
  flash.ForEachTable("fv", [&](const TableReader &fv) {
    const uint64_t at = at_of(fv);
    const auto header_length = fv.Unsigned("header_length", UINT16_MAX, "u16").value_or(kDefaultFvHeaderLength);
    const uint64_t length = fv.Unsigned("length", UINT64_MAX, "u64").value_or(at < *size ? *size - at : 0);
    put(fv, at, FirmwareVolumeHeader(static_cast<uint16_t>(header_length), length));
  });
  flash.ForEachTable("map", [&](const TableReader &map) { put(map, at_of(map), ReadFlashMap(map)); });
  flash.ForEachTable("data", [&](const TableReader &data) {
    data.Accept("at");  // near `data` and read after it (see TableReader::ReadAll)
    if (!data.Has("data") && !data.Has("size")) data.Missing("data", "give the bytes as hex, e.g. data = \"00 01\"");
    const uint64_t at = at_of(data);
    ByteImage image(data, 0);
    image.ApplyValues();
    put(data, at, image.Bytes());
  });

  FlashWindowSpec spec = std::move(window).Build();
  spec.key = flash.Path();
  spec.where = LocationOf(flash);
  return spec;
}

}  // namespace quorvel::emu::scenario_file
