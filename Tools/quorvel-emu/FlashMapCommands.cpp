// `flashmap dump` and `flashmap build`: a flash device map decoded with the
// module's own queries, and a map authored in TOML with its checksum made.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Commands.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

std::string NamedGuid(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return name.empty() ? GuidToString(guid) : fmt::format("{}  {}", GuidToString(guid), name);
}

void PrintEntry(size_t index, const FlashMapEntryRecord &entry) {
  std::cout << fmt::format("  [{}] at 0x{:X}, {}\n", index, entry.offset, entry.excluded ? "excluded" : "counted");
  std::cout << fmt::format("      type        {}\n", NamedGuid(entry.type));
  std::cout << fmt::format("      id          {}\n", NamedGuid(entry.id));
  std::cout << fmt::format("      offset      0x{:X}\n", entry.region_offset);
  std::cout << fmt::format("      size        0x{:X}\n", entry.region_size);
  std::cout << fmt::format("      address     0x{:X} (BaseAddress + RegionOffset)\n", entry.address);
  std::cout << fmt::format("      attributes  0x{:08X}{}\n", entry.attributes,
                           entry.excluded ? " (the excluded bit)" : "");
  if (entry.located_address) {
    std::cout << fmt::format("      located     0x{:X}, 0x{:X} bytes (FlashMapLocateRegion)\n", *entry.located_address,
                             *entry.located_size);
  }
}

}  // namespace

int FlashMapDumpCommand(const std::string &file) {
  constexpr const char *kCommand = "quorvel-emu flashmap dump";
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadBinaryFile(file);
  } catch (const std::runtime_error &error) {
    std::cerr << fmt::format("{}: {}\n", kCommand, error.what());
    return kExitBadInput;
  }
  const FlashMapDecode decode = DecodeFlashMap(bytes);
  std::cout << fmt::format("flash device map: {} ({} bytes)\n", file, bytes.size());
  if (decode.has_header) {
    std::cout << fmt::format("  Signature     \"{}\"\n", decode.signature);
    std::cout << fmt::format("  Size          0x{:X} ({})\n", decode.size, decode.size);
    std::cout << fmt::format("  EntryOffset   0x{:X}\n", decode.entry_offset);
    std::cout << fmt::format("  EntrySize     0x{:X} ({})\n", decode.entry_size, decode.entry_size);
    std::cout << fmt::format("  Checksum      byte 0x{:02X}, header sum 0x{:02X}: {}\n", decode.checksum_byte,
                             decode.header_sum, decode.header_sum == 0 ? "ok" : "WRONG");
    std::cout << fmt::format("  BaseAddress   0x{:X}\n", decode.base_address);
    std::cout << fmt::format("  Header        {} (FlashMapValidateHeader)\n", StatusName(decode.header_status));
  }
  if (!decode.entries.empty() || decode.counted) {
    size_t excluded = 0;
    for (const auto &entry : decode.entries) excluded += entry.excluded;
    std::cout << fmt::format("  Entries       {} in the map: {} counted, {} excluded", decode.entries.size(),
                             decode.entries.size() - excluded, excluded);
    if (decode.counted) std::cout << fmt::format(" (FlashMapGetRegionCount: {})", *decode.counted);
    std::cout << '\n';
    for (size_t i = 0; i < decode.entries.size(); ++i) PrintEntry(i, decode.entries[i]);
  }
  for (const std::string &note : decode.notes) std::cout << "  note: " << note << '\n';
  if (decode.error) {
    std::cerr << fmt::format("{}: {}: malformed flash device map at offset 0x{:X}: {}\n", kCommand, file,
                             decode.error->offset, decode.error->message);
    return kExitBadInput;
  }
  return kExitSuccess;
}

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
