// Text of unknown origin made valid for JSON and visible for the text log.
#include <gtest/gtest.h>

#include "QuorvelEmu/TextValidity.h"

namespace quorvel::emu {
namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string text;
  bool valid;
  std::string replaced;  // ValidUtf8
  const char *why;
};

// Well-formed UTF-8 is kept as it is; each byte outside a well-formed
// sequence becomes one U+FFFD, and the bytes after it are read afresh.
TEST(TextValidity, Utf8Limits) {
  const std::string r = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"plain ASCII, NUL and ESC\x1b"s + '\0', true, "plain ASCII, NUL and ESC\x1b"s + '\0', "ASCII is text"},
      {"\xC2\x80 \xDF\xBF", true, "\xC2\x80 \xDF\xBF", "two-byte limits"},
      {"\xE0\xA0\x80 \xEF\xBF\xBF", true, "\xE0\xA0\x80 \xEF\xBF\xBF", "three-byte limits"},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "four-byte limits"},
      {"a\xFFz", false, "a" + r + "z", "a byte that never starts a sequence"},
      {"\x80", false, r, "a lone continuation byte"},
      {"\xC0\xAF", false, r + r, "an overlong two-byte form"},
      {"\xE0\x9F\xBF", false, r + r + r, "an overlong three-byte form"},
      {"\xED\xA0\x80", false, r + r + r, "a surrogate"},
      {"\xF4\x90\x80\x80", false, r + r + r + r, "above U+10FFFF"},
      {"\xE2\x82", false, r + r, "a sequence cut by the end"},
      {"\xE2\x82z", false, r + r + "z", "a sequence cut by an ASCII byte"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ValidUtf8(c.text), c.replaced);
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.text)));
  }
}

// The text log shows control characters and bytes that are not UTF-8 as
// visible escapes; newline and tab stay only in multi-line text.
TEST(TextValidity, VisibleEscapes) {
  struct Case {
    std::string text;
    bool keep_newlines;
    std::string shown;
    const char *why;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x9C\x93", false, "caf\xC3\xA9 \xE2\x9C\x93", "printable UTF-8 is kept"},
      {"\x1b[2Jgone\r", true, "\\x1B[2Jgone\\x0D", "ESC and CR"},
      {"a\nb\tc", true, "a\nb\tc", "newline and tab kept in a message"},
      {"a\nb\tc", false, "a\\x0Ab\\x09c", "and escaped on one line"},
      {"x\x7F\xC2\x85y"s + '\0', false, "x\\x7F\\xC2\\x85y\\x00", "DEL, C1 (U+0085) and NUL"},
      {"\xFF\xC0\xAF", false, "\\xFF\\xC0\\xAF", "bytes that are not UTF-8"},
      {"ok \xE2\x80\xAEtxt.exe", false, "ok \\u{202E}txt.exe", "a right-to-left override"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(VisibleText(c.text, c.keep_newlines), c.shown);
  }
}

// Every string of a JSON value becomes valid at any depth: a member keeps
// its raw bytes in a "_bytes" sibling, an array element and a key are
// replaced; the whole then dumps without error.
TEST(TextValidity, JsonAtAnyDepth) {
  nlohmann::json json{
      {"good", "text"},
      {"text", "hi\xFF"},
      {"list", {"ok", "\xC0"}},
      {"nested", {{"file", "a\xE2\x82.c"}, {"line", 7}}},
      {"k\xFE", 1},
  };
  ASSERT_THROW((void)json.dump(), nlohmann::json::type_error);
  MakeJsonTextValid(json);
  EXPECT_NO_THROW((void)json.dump());
  EXPECT_EQ(json["good"], "text");
  EXPECT_FALSE(json.contains("good_bytes"));
  EXPECT_EQ(json["text"], "hi\xEF\xBF\xBD");
  EXPECT_EQ(json["text_bytes"], "68 69 FF");
  EXPECT_EQ(json["list"][1], "\xEF\xBF\xBD");
  EXPECT_EQ(json["nested"]["file"], "a\xEF\xBF\xBD\xEF\xBF\xBD.c");
  EXPECT_EQ(json["nested"]["file_bytes"], "61 E2 82 2E 63");
  EXPECT_EQ(json["nested"]["line"], 7);
  EXPECT_EQ(json["k\xEF\xBF\xBD"], 1);
}

}  // namespace
}  // namespace quorvel::emu
