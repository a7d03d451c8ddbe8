// Text formatted on the platform's busy paths (the call log's argument
// text, the services' messages): the format string is compiled in, and the
// text is written to a buffer on the stack first, so that the string is
// allocated once, at its size.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <string>

namespace quorvel::emu {

template <typename Format, typename... Args>
std::string FormatText(const Format &format, const Args &...args) {
  fmt::memory_buffer buffer;
  fmt::format_to(fmt::appender(buffer), format, args...);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace quorvel::emu
