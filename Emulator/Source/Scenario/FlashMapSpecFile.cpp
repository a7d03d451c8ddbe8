// A flash device map described on its own in a TOML file, with the keys of
// a "flash-map" HOB at the top level, for `quorvel-emu flashmap build`.
#include "QuorvelEmu/Decoders.h"
#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu {

std::vector<uint8_t> BuildFlashMapFromText(const std::string &text, const std::string &file_name) {
  using namespace scenario_file;
  const SourceFile file{file_name, text};
  toml::table root;
  try {
    root = toml::parse(std::string_view(text), std::string_view(file_name));
  } catch (const toml::parse_error &error) {
    const auto begin = error.source().begin;
    throw ScenarioError{SourceLocation{file_name, static_cast<int>(begin.line), static_cast<int>(begin.column)}, "",
                        std::string(error.description()), ""};
  }
  const TableReader top(file, root, "");
  std::vector<uint8_t> map;
  top.ReadAll([&](const TableReader &fields) { map = ReadFlashMap(fields); });
  return map;
}

}  // namespace quorvel::emu
