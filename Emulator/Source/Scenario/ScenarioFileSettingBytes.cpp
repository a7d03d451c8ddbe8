// Byte-array build settings in [settings]: hex bytes, or for UartPciPath the
// path as an array of entries.
#include <fmt/format.h>

#include "Scenario/ScenarioFileDevices.h"

namespace quorvel::emu::scenario_file {
namespace {

// Reads a byte-array setting in either of two notations. ReadSettingBytes takes a string as hex
// for any setting, passes an array to ReadPciPath when the setting is UartPciPath, and refuses
// everything else. ReadPciPath packs the entries into four bytes each and closes the path with an
// end entry of the same size.
constexpr uint8_t kPathEnd = 0xFF;
constexpr uint64_t kMaxPathDevice = 0xFE;  // 0xFF ends the path

std::vector<uint8_t> ReadPciPath(const SourceFile &file, const TomlArray &entries, const KeyName &key) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < entries.Size(); ++i) {
    const std::string entry_key = fmt::format("{}[{}]", key, i);
    const auto *table = entries.Get(i)->AsTable();
    if (table == nullptr) {
      Fail(file, *entries.Get(i), entry_key, "expected an inline table",
           "e.g. { device = 0x1C, function = 0, pm_register = 0x40 }");
    }
    TableReader(file, *table, entry_key).ReadAll([&](const TableReader &entry) {
      const auto device = entry.Unsigned("device", kMaxPathDevice, "device number");
      if (!device) entry.Missing("device", "e.g. device = 0x1C");
      const uint64_t function = entry.Unsigned("function", UINT8_MAX, "u8").value_or(0);
      const uint64_t pm_register = entry.Unsigned("pm_register", UINT16_MAX, "u16").value_or(0);
      // The register goes in low byte first: device 0x1C, function 0 and pm_register 0x1234 become
      // 1C 00 34 12.
      bytes.push_back(static_cast<uint8_t>(*device));
      bytes.push_back(static_cast<uint8_t>(function));
      bytes.push_back(static_cast<uint8_t>(pm_register));
      bytes.push_back(static_cast<uint8_t>(pm_register >> 8));
    });
  }
  // The end marker is padded to four bytes to keep the entry size, so an empty array still yields
  // FF 00 00 00.
  bytes.insert(bytes.end(), {kPathEnd, 0, 0, 0});
  return bytes;
}

}  // namespace

std::vector<uint8_t> ReadSettingBytes(const SourceFile &file, const TomlNode &node, const KeyName &key,
                                      const std::string &name) {
  // Strings are tested first, so UartPciPath may be raw hex too; no end entry is appended to it
  // then.
  if (node.IsString()) return ReadHexBytes(file, node, key);
  if (const auto *array = node.AsArray(); array != nullptr && name == "UartPciPath") {
    return ReadPciPath(file, *array, key);
  }
  Fail(file, node, key, fmt::format("expected hex bytes, found {}", TypeName(node)),
       name == "UartPciPath" ? "hex bytes or an array of { device, function, pm_register } entries"
                             : "write the bytes as hex: \"FF 00 00 00\"");
}

}  // namespace quorvel::emu::scenario_file
