// The debug-message formatter: conversions, flags, widths and the handling of
// pointers it cannot trust.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/MessageFormat.h"
#include "Uefi/UefiBaseType.h"

namespace quorvel::emu {
namespace {

uint64_t Address(const void *pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

struct FormatCase {
  const char *format;
  std::vector<uint64_t> slots;
  std::string text;
};

// Each conversion reads one 8-byte slot; 32-bit conversions use its low half
// unless 'l' widens them; flags, widths and precisions shape the result.
TEST(EmulatorMessageFormat, ConversionsFlagsAndWidths) {
  static const char16_t kWide[] = u"wide";
  const FormatCase cases[] = {
      {"plain text\n", {}, "plain text\n"},
      {"%d", {static_cast<uint64_t>(-5)}, "-5"},
      {"%d", {0xFFFFFFFFull}, "-1"},
      {"%ld", {0xFFFFFFFFull}, "4294967295"},
      {"%Ld", {static_cast<uint64_t>(-7)}, "-7"},
      {"%u", {0x1FFFFFFFFull}, "4294967295"},
      {"%lu", {0x1FFFFFFFFull}, "8589934591"},
      {"%x", {0xABCDEF12345ull}, "def12345"},
      {"%lx", {0xABCDEF12345ull}, "abcdef12345"},
      {"%X", {0xBEEF}, "BEEF"},
      {"%08X", {0xBEEF}, "0000BEEF"},
      {"%8x|", {0xBEEF}, "    beef|"},
      {"%-8x|", {0xBEEF}, "beef    |"},
      {"%-08x|", {0xBEEF}, "beef    |"},
      {"%05d", {static_cast<uint64_t>(-42)}, "-0042"},
      {"%*d|", {6, 42}, "    42|"},
      {"%.4d", {7}, "0007"},
      {"%p", {0x1234}, "0000000000001234"},
      {"%r", {EFI_NOT_FOUND}, "EFI_NOT_FOUND"},
      {"%r", {EFI_SUCCESS}, "EFI_SUCCESS"},
      {"%g", {Address(&gPlatformInfoHobGuid)}, "1E2ACC41-E26A-483D-AFC7-A056C34E087B"},
      {"%g", {0}, "<null>"},
      {"%a", {Address("text")}, "text"},
      {"%a", {0}, "<null>"},
      {"%6a|", {Address("ab")}, "    ab|"},
      {"%-6a|", {Address("ab")}, "ab    |"},
      {"%.3a", {Address("abcdef")}, "abc"},
      {"%s", {Address(kWide)}, "wide"},
      {"%s", {0}, "<null>"},
      {"%c%c", {'O', 'K'}, "OK"},
      {"100%%", {}, "100%"},
      {"%a=%d, %r", {Address("x"), 3, EFI_ABORTED}, "x=3, EFI_ABORTED"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDebugMessage(c.format, SlotsFromValues(c.slots)), c.text);
  }
}

// Missing slots, unknown conversions, a trailing '%' and unreadable pointers
// give visible placeholders; nothing is dereferenced blindly.
TEST(EmulatorMessageFormat, UntrustedInputStaysSafe) {
  const FormatCase cases[] = {
      {"%d %d", {1}, "1 <missing argument>"},
      {"%q%d", {7}, "%q7"},
      {"50%", {}, "50%"},
      {"%a", {0x10}, "<bad pointer 0x10>"},
      {"%g", {0x10}, "<bad pointer 0x10>"},
      {"%s", {0x10}, "<bad pointer 0x10>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDebugMessage(c.format, SlotsFromValues(c.slots)), c.text);
  }
  std::string long_text(kMaxFormattedStringChars + 100, 'y');
  EXPECT_EQ(FormatDebugMessage("%a", SlotsFromValues({Address(long_text.c_str())})).size(), kMaxFormattedStringChars);
  // A '*' width from a stray slot is capped like a written one, the most
  // negative int included (it left-justifies).
  EXPECT_EQ(FormatDebugMessage("%*d", SlotsFromValues({0x37373737, 5})).size(), kMaxFormattedStringChars);
  std::string widest = FormatDebugMessage("%*d", SlotsFromValues({0x80000000, 5}));
  EXPECT_EQ(widest.size(), kMaxFormattedStringChars);
  EXPECT_EQ(widest.front(), '5');
}

// Text that runs into an inaccessible page ends where the page begins: no
// fault, every readable character kept, a UCS-2 unit cut by the page left
// out, and text that starts on the page is a bad pointer.
TEST(EmulatorMessageFormat, TextEndsAtAnInaccessiblePage) {
  constexpr size_t kPage = 4096;
  void *mapping = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto *pages = static_cast<uint8_t *>(mapping);
  ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_NONE), 0);
  const uint8_t *end = pages + kPage;
  const std::string bad = fmt::format("<bad pointer 0x{:X}>", Address(end));
  const std::string bad_last = fmt::format("<bad pointer 0x{:X}>", Address(end - 1));
  struct Case {
    const char *format;
    std::vector<uint8_t> bytes;  // placed to end where the page begins
    std::string text;
    const char *why;
  } const cases[] = {
      {"%a", {'a', 'b', 'c'}, "abc", "ASCII up to the page"},
      {"%s", {'a', 0, 'b', 0}, "ab", "whole units up to the page"},
      {"%s", {'a', 0, 'b', 0, 'c'}, "ab", "a unit cut by the page is left out"},
      {"%a", {}, bad, "starting on the page"},
      {"%s", {'c'}, bad_last, "the first unit cut by the page"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::memset(pages, 'z', kPage);
    if (!c.bytes.empty()) std::memcpy(pages + kPage - c.bytes.size(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(FormatDebugMessage(c.format, SlotsFromValues({Address(end - c.bytes.size())})), c.text);
  }
  munmap(mapping, 2 * kPage);
}

// Slots in memory are read as consecutive 8-byte values.
TEST(EmulatorMessageFormat, SlotsInMemory) {
  const uint64_t slots[] = {Address("mem"), 0x2A};
  EXPECT_EQ(FormatDebugMessage("%a %x", SlotsInMemory(Address(slots))), "mem 2a");
  EXPECT_EQ(FormatDebugMessage("%d", SlotsInMemory(0)), "<missing argument>");
}

}  // namespace
}  // namespace quorvel::emu
