// Decoding of the two status-code records the module's diagnostics send:
// debug messages (data type gDebugInfoDataGuid) and assertions (an error
// code with value EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

// Message record: level (UINT32) at 0, then the Format, VaListMarker and
// BaseListMarker addresses at 8, 16 and 24.
constexpr size_t kDebugInfoSize = 32;
constexpr size_t kDebugInfoFormatOffset = 8;
constexpr size_t kDebugInfoVaListOffset = 16;
constexpr size_t kDebugInfoBaseListOffset = 24;

// Assertion record: line (UINT32) at 20; from 40 the "[Module] file" string
// (the tag may be absent) and the description, each NUL-terminated.
constexpr size_t kAssertLineOffset = 20;
constexpr size_t kAssertTextOffset = 40;

bool IsAssertionCode(uint32_t type, uint32_t value);

// The message text, formatted from the record's format string and slots.
std::optional<MessageRecord> DecodeMessage(const std::vector<uint8_t> &data);
std::optional<AssertionRecord> DecodeAssertion(const std::vector<uint8_t> &data);

// "ASSERT [Module] file(line): description", without the tag when the
// record had none.
std::string AssertionConsoleLine(const AssertionRecord &assertion);

}  // namespace quorvel::emu
