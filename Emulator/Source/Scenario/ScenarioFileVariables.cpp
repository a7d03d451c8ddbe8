// The [[variable]] tables of a scenario: UEFI variables by name and vendor
// GUID, with their bytes as hex, as a level mask, or as a DEBUG_MESSAGE_CONFIG
// record written by field.
#include <fmt/format.h>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

// Non-volatile, boot-services and runtime access.
constexpr uint32_t kDefaultVariableAttributes = 0x7;

// The ways of giving a variable's bytes; at most one is used.
const std::vector<std::string> kDataKeys{"data", "u8", "u16", "u32", "u64", "debug_message_config"};

// Variable names are UTF-16; the file is UTF-8 (checked by the TOML reader).
std::u16string ToUtf16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

}  // namespace

VariableSpec ReadVariable(const TableReader &variable) {
  std::vector<std::string> allowed{"name", "guid", "attributes", "size", "values"};
  allowed.insert(allowed.end(), kDataKeys.begin(), kDataKeys.end());
  variable.Check(allowed);

  VariableSpec spec;
  const auto name = variable.String("name");
  if (!name) variable.Missing("name", "e.g. name = \"VYRDebug\"");
  if (name->empty()) variable.FailAt("name", "empty variable name");
  spec.name = ToUtf16(*name);

  const toml::node *guid = variable.Node("guid");
  if (!guid) variable.Missing("guid", "e.g. guid = \"gDebugMessageConfigGuid\"");
  spec.guid = ReadGuid(variable.File(), *guid, variable.KeyPath("guid"));

  spec.attributes = kDefaultVariableAttributes;
  if (const toml::node *attributes = variable.Node("attributes")) {
    spec.attributes = ReadVariableAttributes(variable.File(), *attributes, variable.KeyPath("attributes"));
  }

  std::vector<std::string> given;
  for (const auto &key : kDataKeys) {
    if (variable.Has(key)) given.push_back(key);
  }
  if (given.size() > 1) {
    variable.FailAt(given[1], fmt::format("the data is given twice ({} and {})", given[0], given[1]),
                    "give one of data, u8, u16, u32, u64, debug_message_config");
  }
  if (given.empty() && !variable.Has("size")) {
    variable.Missing("data", "give data, u8, u16, u32, u64, debug_message_config or size");
  }

  std::vector<uint8_t> base;
  for (const auto &scalar : kScalarData) {
    if (auto value = variable.Unsigned(scalar.key, scalar.max, scalar.key)) {
      for (size_t i = 0; i < scalar.width; ++i) base.push_back(static_cast<uint8_t>(*value >> (8 * i)));
    }
  }
  if (auto config = variable.Table("debug_message_config")) base = ReadDebugMessageConfig(*config);

  ByteImage image(variable, 0, std::move(base));
  image.ApplyValues();
  spec.data = image.Bytes();
  const auto begin = variable.Table().source().begin;
  spec.where = SourceLocation{variable.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
