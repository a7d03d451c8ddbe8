// Number and byte forms shared by the text and JSON renderings of a report,
// so that a value reads the same in both.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::emu::report_render {

// Hex with the width of the field: "0x0000005A", "0x800000000000000E".
inline std::string Hex32(uint32_t value) {
  return fmt::format("0x{:08X}", value);
}
inline std::string Hex64(uint64_t value) {
  return fmt::format("0x{:016X}", value);
}

// Hex with two digits per byte of a field of Width bytes: "0x01" for a
// BOOLEAN, "0x0000000000000000" for a pointer.
inline std::string HexOfWidth(uint64_t value, unsigned width) {
  return fmt::format("0x{:0{}X}", value, 2 * width);
}

// Bytes as whitespace-separated hex pairs, the form scenario files use.
inline std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

}  // namespace quorvel::emu::report_render
