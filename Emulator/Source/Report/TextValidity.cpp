// Validating and escaping text of unknown origin for the report's outputs.
#include "QuorvelEmu/TextValidity.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace quorvel::emu {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kRawBytesSuffix = "_bytes";

// The length of the well-formed sequence at Text[At], with its code point,
// or 0 when the byte there does not start one.
size_t SequenceAt(std::string_view text, size_t at, uint32_t &code_point) {
  // Needs at < text.size(), since the lead byte is read before any length test.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  // Written as a subtraction because at is below the size, so it cannot wrap; a sequence cut off
  // by the end of the text counts as malformed.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800. The other
  // tests reject surrogates (ED A0 80 is 0xD800) and values past the Unicode range (F4 90 80 80 is
  // 0x110000).
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool IsBidiControl(uint32_t code_point) {
  // These embeddings, overrides and isolates can reorder the text shown around them. They are
  // well-formed and lie outside the control ranges, so they need a test of their own.
  return (code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string HexPairs(std::string_view bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += fmt::format("{:02X}", static_cast<uint8_t>(bytes[i]));
  }
  return text;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  uint32_t code_point;
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceAt(text, at, code_point);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint32_t code_point;
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceAt(text, at, code_point);
    if (length == 0) {
      // Only one byte is skipped, so a good character right after a broken sequence survives: E2
      // 82 41 gives two replacements and then "A".
      out += kReplacement;
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string VisibleText(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  uint32_t code_point;
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceAt(text, at, code_point);
    const bool kept_space = keep_newlines && (code_point == '\n' || code_point == '\t');
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<uint8_t>(text[at]));
      ++at;
      continue;
    }
    if (control && !kept_space) {
      // Escapes the encoded bytes, not the code point: U+0085 comes out as \xC2\x85. A carriage
      // return is escaped even when newlines and tabs are kept.
      for (size_t i = 0; i < length; ++i) out += fmt::format("\\x{:02X}", static_cast<uint8_t>(text[at + i]));
    } else if (IsBidiControl(code_point)) {
      out += fmt::format("\\u{{{:04X}}}", code_point);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

void MakeJsonTextValid(nlohmann::json &json) {
  // Strings are repaired by the array or object that holds them, so a bare string passed as the
  // root is left as it is.
  if (json.is_array()) {
    for (auto &element : json) {
      if (element.is_string()) {
        const auto &text = element.get_ref<const std::string &>();
        // An array element has no key to hang a sibling on, so its original bytes are not kept.
        if (!IsValidUtf8(text)) element = ValidUtf8(text);
      } else {
        MakeJsonTextValid(element);
      }
    }
    return;
  }
  if (!json.is_object()) return;
  bool all_valid = true;
  for (auto member = json.begin(); member != json.end(); ++member) {
    if (member->is_string()) {
      all_valid = all_valid && IsValidUtf8(member->get_ref<const std::string &>());
    } else {
      // Nested values are repaired in place and do not affect all_valid, so a bad string deep down
      // does not make the outer objects rebuild.
      MakeJsonTextValid(*member);
    }
    all_valid = all_valid && IsValidUtf8(member.key());
  }
  if (all_valid) return;
  // The object is rebuilt: renaming a key or adding a sibling while walking
  // its members would disturb the walk.
  nlohmann::json rebuilt = nlohmann::json::object();
  for (auto member = json.begin(); member != json.end(); ++member) {
    const std::string key = ValidUtf8(member.key());
    if (member->is_string() && !IsValidUtf8(member->get_ref<const std::string &>())) {
      const auto &text = member->get_ref<const std::string &>();
      rebuilt[key] = ValidUtf8(text);
      // A "detail" of 41 FF becomes "A" plus U+FFFD, with "detail_bytes" holding "41 FF", so the
      // original bytes can still be read.
      rebuilt[key + std::string(kRawBytesSuffix)] = HexPairs(text);
    } else {
      // Moving is fine here because the old object is replaced as soon as the loop ends.
      rebuilt[key] = std::move(*member);
    }
  }
  json = std::move(rebuilt);
}

}  // namespace quorvel::emu
