// `flashmap dump`, `flashmap find` and `flashmap build`: a flash device map
// decoded with the module's own queries (alone, or inside a flash image),
// where the maps and volumes of a flash image lie, and a map authored in TOML
// with its checksum made.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

// The GUID's text comes first and its name follows after two spaces. GuidName gives an empty
// string for a GUID it has no name for, and then the GUID stands alone.
std::string NamedGuid(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return name.empty() ? GuidToString(guid) : fmt::format("{}  {}", GuidToString(guid), name);
}

// The offset after "at" is where the entry itself lies in the bytes that were decoded, so under
// --at it counts from the start of the map, not of the image. The offset, size and address lines
// describe the region the entry points to.
void PrintEntry(size_t index, const FlashMapEntryRecord &entry) {
  std::cout << fmt::format("  [{}] at 0x{:X}, {}\n", index, entry.offset, entry.excluded ? "excluded" : "counted");
  std::cout << fmt::format("      type        {}\n", NamedGuid(entry.type));
  std::cout << fmt::format("      id          {}\n", NamedGuid(entry.id));
  std::cout << fmt::format("      offset      0x{:X}\n", entry.region_offset);
  std::cout << fmt::format("      size        0x{:X}\n", entry.region_size);
  std::cout << fmt::format("      address     0x{:X} (BaseAddress + RegionOffset)\n", entry.address);
  std::cout << fmt::format("      attributes  0x{:08X}{}\n", entry.attributes,
                           entry.excluded ? " (the excluded bit)" : "");
  // Both optionals are read under this one test, so a record that sets located_address must set
  // located_size too.
  if (entry.located_address) {
    std::cout << fmt::format("      located     0x{:X}, 0x{:X} bytes (FlashMapLocateRegion)\n", *entry.located_address,
                             *entry.located_size);
  }
}

}  // namespace

// With --at the bytes are first cut down to the one map; without it the whole file is handed to
// the decoder as the map. Whatever could be decoded is printed before an error is reported, so a
// malformed map still shows its readable part on stdout while the error goes to stderr and decides
// the exit code.
int FlashMapDumpCommand(const std::string &file, const std::optional<uint64_t> &at) {
  constexpr const char *kCommand = "quorvel-emu flashmap dump";
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadBinaryFile(file);
  } catch (const std::runtime_error &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.what());
    return kExitBadInput;
  }
  // A map inside an image: its Size bytes from the offset (the header when
  // Size is smaller), or the rest of the image when Size runs past it.
  const uint64_t base = at.value_or(0);
  if (at) {
    // An offset equal to the size is refused too, since no byte lies there. The test must come
    // before the subtraction below, which would wrap for a larger offset.
    if (*at >= bytes.size()) {
      std::cerr << fmt::format("{}: {}: offset 0x{:X} is past the end of the image (0x{:X} bytes)\n", kCommand, file,
                               *at, bytes.size());
      return kExitBadInput;
    }
    const uint64_t remaining = bytes.size() - *at;
    // The length test goes first so that memcmp does not read past the end when fewer than four
    // bytes are left.
    if (remaining < 4 || std::memcmp(bytes.data() + *at, "QFDM", 4) != 0) {
      std::cerr << fmt::format("{}: {}: no flash device map at offset 0x{:X}: no \"QFDM\" signature there "
                               "(flashmap find lists where the maps lie)\n",
                               kCommand, file, *at);
      return kExitBadInput;
    }
    uint32_t size = 0;
    // Size is the four bytes after the signature, so eight must remain to read it. With fewer,
    // size stays 0 and the 28-byte minimum below applies, itself cut to what remains.
    if (remaining >= sizeof(size) + 4) std::memcpy(&size, bytes.data() + *at + 4, sizeof(size));
    // With 0x80 bytes remaining, a Size of 0x100 gives 0x80 bytes, a Size of 0x40 gives 0x40, and
    // a Size of 0x10 is raised to 28. The outer min keeps the copy below inside the image.
    const uint64_t length = std::min<uint64_t>(remaining, std::max<uint64_t>(size, 28));
    bytes = std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(*at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(*at + length));
  }
  // The decoder sees only the cut bytes, so its offsets count from the map's start; base is added
  // back where an image offset is reported.
  const FlashMapDecode decode = DecodeFlashMap(bytes);
  if (at) {
    std::cout << fmt::format("flash device map: {} at offset 0x{:X} ({} bytes from there)\n", file, base,
                             bytes.size());
  } else {
    std::cout << fmt::format("flash device map: {} ({} bytes)\n", file, bytes.size());
  }
  if (decode.has_header) {
    std::cout << fmt::format("  Signature     \"{}\"\n", decode.signature);
    std::cout << fmt::format("  Size          0x{:X} ({})\n", decode.size, decode.size);
    std::cout << fmt::format("  EntryOffset   0x{:X}\n", decode.entry_offset);
    std::cout << fmt::format("  EntrySize     0x{:X} ({})\n", decode.entry_size, decode.entry_size);
    // The stored byte is shown for reference only; the verdict comes from the header sum, which
    // must be 0.
    std::cout << fmt::format("  Checksum      byte 0x{:02X}, header sum 0x{:02X}: {}\n", decode.checksum_byte,
                             decode.header_sum, decode.header_sum == 0 ? "ok" : "WRONG");
    std::cout << fmt::format("  BaseAddress   0x{:X}\n", decode.base_address);
    std::cout << fmt::format("  Header        {} (FlashMapValidateHeader)\n", StatusName(decode.header_status));
  }
  // The second test keeps this section for a map with no entries when the count query did answer,
  // so that its answer is still shown.
  if (!decode.entries.empty() || decode.counted) {
    size_t excluded = 0;
    // Each excluded flag adds 1 or 0. The counted figure printed below is the rest, which can be
    // compared with the answer of FlashMapGetRegionCount beside it.
    for (const auto &entry : decode.entries) excluded += entry.excluded;
    std::cout << fmt::format("  Entries       {} in the map: {} counted, {} excluded", decode.entries.size(),
                             decode.entries.size() - excluded, excluded);
    if (decode.counted) std::cout << fmt::format(" (FlashMapGetRegionCount: {})", *decode.counted);
    std::cout << '\n';
    for (size_t i = 0; i < decode.entries.size(); ++i) PrintEntry(i, decode.entries[i]);
  }
  for (const std::string &note : decode.notes) std::cout << "  note: " << note << '\n';
  if (decode.error) {
    // For a map at 0x1000 with an error 0x20 into it, this gives "0x1020 (0x20 in the map at
    // 0x1000)". Without --at the two offsets are the same and one is enough.
    const std::string where = at ? fmt::format("0x{:X} (0x{:X} in the map at 0x{:X})", base + decode.error->offset,
                                               decode.error->offset, base)
                                 : fmt::format("0x{:X}", decode.error->offset);
    std::cerr << fmt::format("{}: {}: malformed flash device map at offset {}: {}\n", kCommand, file, where,
                             decode.error->message);
    return kExitBadInput;
  }
  return kExitSuccess;
}

// The image is searched by offset alone; the base address serves only to print addresses and to
// judge whether a map's regions fall inside the image. Refused maps and unsound volumes are listed
// with their reason and do not change the exit code, nor does finding nothing.
int FlashMapFindCommand(const std::string &file, const std::optional<uint64_t> &base_option) {
  constexpr const char *kCommand = "quorvel-emu flashmap find";
  constexpr uint64_t kFlashTop = 1ull << 32;
  std::vector<uint8_t> image;
  try {
    image = ReadBinaryFile(file);
  } catch (const std::runtime_error &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.what());
    return kExitBadInput;
  }
  // An empty image has no last byte: the size minus 1 used below would wrap.
  if (image.empty()) {
    std::cerr << fmt::format("{}: {}: the image is empty\n", kCommand, file);
    return kExitBadInput;
  }
  // Without this the default base below would wrap, as the image is larger than the space under 4
  // GiB.
  if (!base_option && image.size() > kFlashTop) {
    std::cerr << fmt::format("{}: {}: the image has 0x{:X} bytes, more than fit below 4 GiB; give --base\n", kCommand,
                             file, image.size());
    return kExitBadInput;
  }
  // An image of 0x1000000 bytes (16 MiB) gets the base 0xFF000000, so that its last byte lies at
  // 0xFFFFFFFF.
  const uint64_t base = base_option.value_or(kFlashTop - image.size());
  // The last byte's address, not the one after it, must fit in 64 bits: 0x1000 bytes may start at
  // 0xFFFFFFFFFFFFF000 but no higher. The sum is rearranged so that the test itself cannot
  // overflow.
  if (base > UINT64_MAX - (image.size() - 1)) {
    std::cerr << fmt::format("{}: {}: --base 0x{:X} puts the image's end past the address space\n", kCommand, file,
                             base);
    return kExitBadInput;
  }
  const FlashImageContents contents = FindInFlashImage(image);
  std::cout << fmt::format("flash image: {} ({} bytes) at 0x{:X}-0x{:X}{}\n", file, image.size(), base,
                           base + image.size() - 1, base_option ? "" : " (ending at 4 GiB, as on a board)");

  std::cout << fmt::format("\nflash device maps: {}\n", contents.maps.size());
  if (!contents.maps.empty()) std::cout << "  offset      address             status\n";
  for (const FlashImageMap &map : contents.maps) {
    std::string status;
    if (map.accepted) {
      size_t excluded = 0;
      for (const auto &entry : map.decode.entries) excluded += entry.excluded;
      // Regions that do not lie in the image at its board address point at
      // a map made for another layout, or at another --base.
      size_t outside = 0;
      for (const auto &entry : map.decode.entries) {
        // Comparing by subtraction avoids an overflow in address plus size. With base 0xFF000000
        // and 0x1000000 bytes, a region at 0xFFFF0000 has 0x10000 bytes left: that size is inside,
        // 0x10001 is not.
        const bool inside = entry.address >= base && entry.address - base <= image.size() &&
                            entry.region_size <= image.size() - (entry.address - base);
        outside += !entry.excluded && !inside;
      }
      status = fmt::format("valid: {} entries ({} counted), Size 0x{:X}, BaseAddress 0x{:X}{}{}",
                           map.decode.entries.size(), map.decode.entries.size() - excluded, map.decode.size,
                           map.decode.base_address, map.decode.base_address == base ? " (the image's base)" : "",
                           outside == 0 ? "" : fmt::format("; {} counted region(s) lie outside the image", outside));
    } else {
      status = "refused: " + map.why;
    }
    std::cout << fmt::format("  0x{:08X}  0x{:016X}  {}\n", map.offset, base + map.offset, status);
  }

  std::cout << fmt::format("\nfirmware volumes: {}\n", contents.volumes.size());
  if (!contents.volumes.empty()) {
    std::cout << "  offset      address             FvLength    header  file system\n";
  }
  // A volume with a problem keeps its row, and the reason goes on an indented line below it.
  for (const FlashImageVolume &volume : contents.volumes) {
    const std::string file_system =
        GuidToString(volume.file_system) +
        (volume.file_system_name.empty() ? "" : fmt::format(" ({})", volume.file_system_name));
    std::cout << fmt::format("  0x{:08X}  0x{:016X}  0x{:08X}  0x{:04X}  {}{}\n", volume.offset, base + volume.offset,
                             volume.length, volume.header_length, file_system,
                             volume.problem.empty() ? "" : "\n      not sound: " + volume.problem);
  }
  // The hint is given once, for the first accepted map in the list; a refused map gets none.
  for (const FlashImageMap &map : contents.maps) {
    if (!map.accepted) continue;
    std::cout << fmt::format(
        "\nThe map at 0x{:X} in full: quorvel-emu flashmap dump --at 0x{:X} {}\n"
        "In a recovery boot the module reads it through [[hob]] type = \"recovery-flash-map\", address = 0x{:X}.\n",
        map.offset, map.offset, file, base + map.offset);
    break;
  }
  return kExitSuccess;
}

// The map is built in memory before the output is opened, so a description that is refused leaves
// an existing output file as it was.
int FlashMapBuildCommand(const std::string &description, const std::string &output) {
  constexpr const char *kCommand = "quorvel-emu flashmap build";
  std::ifstream in(description, std::ios::binary);
  if (!in) {
    std::cerr << fmt::format("{}: {}: cannot open the file\n", kCommand, description);
    return kExitBadInput;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> bytes;
  try {
    bytes = BuildFlashMapFromText(text.str(), description);
  } catch (const ScenarioError &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.What());
    return kExitBadInput;
  }
  // Opening truncates an existing file. Binary mode keeps the map's bytes as they are.
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << fmt::format("{}: {}: cannot write the file\n", kCommand, output);
    return kExitBadInput;
  }
  std::cout << fmt::format("wrote {} bytes to {}\n", bytes.size(), output);
  return kExitSuccess;
}

}  // namespace quorvel::tool
