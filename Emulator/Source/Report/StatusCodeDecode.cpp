/*
 * Turns the raw data of a status code into the records a report holds. Each decoder first checks
 * the size and yields nullopt for data that is too short, because the field reads after it test no
 * bounds. Message data holds addresses, so its text is fetched from memory and then formatted;
 * assertion data carries its strings inline, and its record can be turned into a console line.
 */
#include "Report/StatusCodeDecode.h"

#include <fmt/format.h>

#include <cstring>

#include "Memory/SafeMemory.h"
#include "Pi/PiStatusCode.h"
#include "QuorvelEmu/MessageFormat.h"

namespace quorvel::emu {
namespace {

constexpr uint32_t kAssertionValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

template <typename T>
T Field(const std::vector<uint8_t> &data, size_t offset) {
  T value{};
  // Copying the bytes lets a field start at any offset, aligned for T or not.
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

// The NUL-terminated string at `at`, cut at the end of the data; `at` moves
// past its NUL.
std::string TakeString(const std::vector<uint8_t> &data, size_t &at) {
  std::string text;
  while (at < data.size() && data[at] != 0) text.push_back(static_cast<char>(data[at++]));
  if (at < data.size()) ++at;
  return text;
}

}  // namespace

bool IsAssertionCode(uint32_t type, uint32_t value) {
  return (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE && value == kAssertionValue;
}

std::optional<MessageRecord> DecodeMessage(const std::vector<uint8_t> &data) {
  if (data.size() < kDebugInfoSize) return std::nullopt;
  MessageRecord message;
  message.level = Field<uint32_t>(data, 0);
  uint64_t format = Field<uint64_t>(data, kDebugInfoFormatOffset);
  uint64_t va_list = Field<uint64_t>(data, kDebugInfoVaListOffset);
  uint64_t base_list = Field<uint64_t>(data, kDebugInfoBaseListOffset);
  // A null or unreadable format still gives a record with its level, and a placeholder stands in
  // for the text.
  if (format == 0) {
    message.text = "<null>";
    return message;
  }
  auto text = SafeReadAscii(format, kMaxFormattedStringChars);
  if (!text) {
    message.text = fmt::format("<bad pointer 0x{:X}>", format);
    return message;
  }
  // The BaseList address counts only when the VaList one is zero.
  message.text = FormatDebugMessage(*text, SlotsInMemory(va_list != 0 ? va_list : base_list));
  return message;
}

std::optional<AssertionRecord> DecodeAssertion(const std::vector<uint8_t> &data) {
  if (data.size() < kAssertTextOffset) return std::nullopt;
  AssertionRecord assertion;
  assertion.line = Field<uint32_t>(data, kAssertLineOffset);
  size_t at = kAssertTextOffset;
  std::string file = TakeString(data, at);
  assertion.description = TakeString(data, at);
  size_t close = file.find("] ");
  // For "[Mod] a.c" the "] " is found at 4, so the module is the 3 characters from 1, "Mod", and
  // the file starts at 6, "a.c". Without a leading '[' the whole string is the file.
  if (!file.empty() && file[0] == '[' && close != std::string::npos) {
    assertion.module = file.substr(1, close - 1);
    assertion.file = file.substr(close + 2);
  } else {
    assertion.file = file;
  }
  return assertion;
}

std::string AssertionConsoleLine(const AssertionRecord &assertion) {
  std::string tag = assertion.module.empty() ? "" : fmt::format("[{}] ", assertion.module);
  return fmt::format("ASSERT {}{}({}): {}", tag, assertion.file, assertion.line, assertion.description);
}

}  // namespace quorvel::emu
