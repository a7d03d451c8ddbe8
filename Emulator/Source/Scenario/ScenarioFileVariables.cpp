// The [[variable]] tables of a scenario: UEFI variables by name and vendor
// GUID, with their bytes as hex, as a level mask, or as a DEBUG_MESSAGE_CONFIG
// record written by field.
#include <fmt/format.h>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

// Non-volatile, boot-services and runtime access.
constexpr uint32_t kDefaultVariableAttributes = 0x7;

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
  VariableSpec spec;
  const auto name = variable.String("name");
  if (!name) variable.Missing("name", "e.g. name = \"VYRDebug\"");
  if (name->empty()) variable.FailAt("name", "empty variable name");
  spec.name = ToUtf16(*name);

  const TomlNode *guid = variable.Node("guid");
  if (!guid) variable.Missing("guid", "e.g. guid = \"gDebugMessageConfigGuid\"");
  spec.guid = ReadGuid(variable.File(), *guid, variable.KeyPath("guid"));

  spec.attributes = kDefaultVariableAttributes;
  if (const TomlNode *attributes = variable.Node("attributes")) {
    spec.attributes = ReadVariableAttributes(variable.File(), *attributes, variable.KeyPath("attributes"));
  }

  // The ways of giving a variable's bytes; at most one is used.
  std::vector<std::string> forms{"data"};
  for (const auto &scalar : kScalarData) forms.emplace_back(scalar.key);
  forms.emplace_back("debug_message_config");
  std::vector<std::string> given;
  for (const auto &form : forms) {
    if (variable.Has(form)) given.push_back(form);
  }
  if (given.size() > 1) {
    variable.FailAt(given[1], fmt::format("the data is given twice ({} and {})", given[0], given[1]),
                    fmt::format("give one of {}", fmt::join(forms, ", ")));
  }
  if (given.empty() && !variable.Has("size")) {
    variable.Missing("data", fmt::format("give {} or size", fmt::join(forms, ", ")));
  }

  std::vector<uint8_t> base;
  for (const auto &scalar : kScalarData) {
    if (auto value = variable.Unsigned(scalar.key, scalar.max, scalar.key)) {
      for (size_t i = 0; i < scalar.width; ++i) base.push_back(static_cast<uint8_t>(*value >> (8 * i)));
    }
  }
  variable.ReadTable("debug_message_config", [&](const TableReader &config) { base = ReadDebugMessageConfig(config); });

  ByteImage image(variable, 0, std::move(base));
  image.ApplyValues();
  spec.data = image.Bytes();
  const auto begin = variable.Table().Where();
  spec.where = SourceLocation{variable.File().name, static_cast<int>(begin.line), static_cast<int>(begin.column)};
  return spec;
}

}  // namespace quorvel::emu::scenario_file
