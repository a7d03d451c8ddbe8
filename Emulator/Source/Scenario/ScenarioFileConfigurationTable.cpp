// The [[configuration_table]] tables of a scenario: entries that a module
// loaded earlier in the boot published, with the bytes their table pointer
// refers to, or a NULL pointer.
#include <fmt/format.h>

#include "Scenario/ScenarioFileDevices.h"

namespace quorvel::emu::scenario_file {

ConfigTableSpec ReadConfigurationTable(const TableReader &entry) {
  entry.Check({"guid", "table", "data", "u8", "u16", "u32", "u64", "size", "values"});
  ConfigTableSpec spec;
  const toml::node *guid = entry.Node("guid");
  if (!guid) entry.Missing("guid", "e.g. guid = \"gTscFrequencyGuid\"");
  spec.guid = ReadGuid(entry.File(), *guid, entry.KeyPath("guid"));

  std::vector<std::string> given;
  for (const char *key : {"data", "u8", "u16", "u32", "u64"}) {
    if (entry.Has(key)) given.emplace_back(key);
  }
  if (auto table = entry.String("table")) {
    if (*table != "null") entry.FailAt("table", fmt::format("\"{}\" is not a table pointer", *table), "only \"null\"");
    if (!given.empty()) entry.FailAt(given[0], "a NULL table has no data");
    spec.null_table = true;
  } else if (given.empty() && !entry.Has("size")) {
    entry.Missing("u64", "give data, u8, u16, u32, u64 or size, or table = \"null\"");
  }
  if (given.size() > 1) {
    entry.FailAt(given[1], fmt::format("the data is given twice ({} and {})", given[0], given[1]));
  }

  std::vector<uint8_t> base;
  for (const auto &scalar : kScalarData) {
    if (auto value = entry.Unsigned(scalar.key, scalar.max, scalar.key)) {
      for (size_t i = 0; i < scalar.width; ++i) base.push_back(static_cast<uint8_t>(*value >> (8 * i)));
    }
  }
  if (!spec.null_table) {
    ByteImage image(entry, 0, std::move(base));
    image.ApplyValues();
    spec.data = image.Bytes();
  }
  const auto begin = entry.Table().source().begin;
  spec.where = SourceLocation{entry.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
