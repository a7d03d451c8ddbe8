// A flash device map described on its own in a TOML file, with the keys of
// a "flash-map" HOB at the top level, for `quorvel-emu flashmap build`.
#include "QuorvelEmu/Decoders.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu {

std::vector<uint8_t> BuildFlashMapFromText(const std::string &text, const std::string &file_name) {
  using namespace scenario_file;
  const SourceFile file{file_name, text};
  TomlDocument document;
  const TomlTable &root = ParseToml(document, text, file_name);
  const TableReader top(file, root, "");
  std::vector<uint8_t> map;
  top.ReadAll([&](const TableReader &fields) { map = ReadFlashMap(fields); });
  return map;
}

}  // namespace quorvel::emu
