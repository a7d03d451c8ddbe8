// The [[dynamic_setting]] tables of a scenario: the settings protocols'
// store, one 64-bit value per token space and token number.
#include <fmt/format.h>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {

DynamicSettingSpec ReadDynamicSetting(const TableReader &setting) {
  DynamicSettingSpec spec;
  const TomlNode *space = setting.Node("token_space");
  if (!space) setting.Missing("token_space", "e.g. token_space = \"gFlashMapTokenSpaceGuid\"");
  spec.token_space = ReadGuid(setting.File(), *space, setting.KeyPath("token_space"));
  const auto token = setting.Unsigned("token", UINT64_MAX, "token number");
  if (!token) setting.Missing("token", "e.g. token = 0x30000017");
  spec.token = *token;
  const auto value = setting.Unsigned("value", UINT64_MAX, "u64");
  if (!value) setting.Missing("value", "e.g. value = 0x7F01F000");
  spec.value = *value;
  const auto begin = setting.Table().Where();
  spec.where = SourceLocation{setting.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
