// Text from the module (messages, assertion files and descriptions, variable
// names) and from file names is bytes the platform cannot vouch for. These
// routines make such bytes safe to print: valid UTF-8 for JSON, with the raw
// bytes kept beside the text, and visible escapes in place of control
// characters in the text log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::emu {

// Whether Text is well-formed UTF-8: no stray continuation byte, no
// truncated or overlong sequence, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD (one per byte); well-formed text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// Text for a terminal or a log file: every byte that is not part of a
// well-formed sequence, every control character (C0 but the kept newline and
// tab, DEL, C1) shown as "\xNN" per byte, and the bidirectional overrides
// and isolates (U+202A-U+202E, U+2066-U+2069), which reorder what follows
// them on screen, shown as "\u{XXXX}". With KeepNewlines false a newline
// and a tab are escaped too, so the text stays on one line.
std::string VisibleText(std::string_view text, bool keep_newlines);

// Makes every string in Json (values and keys, at any depth) valid UTF-8. A
// member "key" whose string was not is replaced by ValidUtf8 and gets a
// sibling "key_bytes" holding the raw bytes as hex pairs ("48 69 FF"); a
// string inside an array is replaced only.
void MakeJsonTextValid(nlohmann::json &json);

}  // namespace quorvel::emu
