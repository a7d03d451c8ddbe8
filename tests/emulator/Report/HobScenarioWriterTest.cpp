// A dumped HOB list written back as a scenario: byte for byte whatever the
// list holds, typed where the reader's tables build the same bytes, and the
// memory the HOBs point at named when no window covers it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

void PutAt(std::vector<uint8_t> &bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A HOB of Type with Length bytes (header included), its body zero.
std::vector<uint8_t> Hob(uint16_t type, uint16_t length) {
  std::vector<uint8_t> bytes(length, 0);
  PutAt(bytes, 0, type, 2);
  PutAt(bytes, 2, length, 2);
  return bytes;
}

// The list bytes of Hobs with the plain end HOB.
std::vector<uint8_t> ListOf(const std::vector<HobSpec> &hobs) {
  ScenarioSpec spec;
  spec.hobs = hobs;
  return ScenarioHobListBytes(spec);
}

std::vector<uint8_t> Rebuilt(const std::string &text) {
  return ScenarioHobListBytes(ParseScenarioText(text, "replayed.toml"));
}

// Whether the comment of uncovered memory has a line for Range saying What.
bool NamesMemory(const std::string &text, const std::string &range, const std::string &what) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#   " + range + " ", 0) == 0 && line.find(what) != std::string::npos) return true;
  }
  return false;
}

size_t Count(const std::string &text, const std::string &word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Each HOB shape comes back byte for byte, and as the table a user would
// have written when that table makes the same bytes: a HOB the typed table
// cannot make exactly (a hand-off table with memory fields, platform data
// beyond the four values, a map whose signature is not text) falls back to a
// GUID or raw table, never to different bytes.
TEST(HobScenarioWriter, EveryShapeComesBackByteForByte) {
  std::vector<uint8_t> handoff_with_memory = Hob(0x0001, 56);
  PutAt(handoff_with_memory, 8, 9, 4);
  PutAt(handoff_with_memory, 16, 0x7A000000, 8);
  std::vector<uint8_t> platform_extra = PlatformInfoData(1, 2, 3, 4);
  platform_extra[7] = 0x77;
  const std::vector<uint8_t> map = FlashMap()
                                       .BaseAddress(0xFF000000)
                                       .Entry(gVariableFvRegionTypeGuid, {}, 0, 0x40000)
                                       .Excluded()
                                       .Entry(gVariableRegionTypeGuid, gPlatformInfoHobGuid, 0x48, 0x100, 0x11);
  const std::vector<uint8_t> bad_checksum = FlashMap().BadChecksum().Entry(gVariableRegionTypeGuid, {}, 1, 2);
  std::vector<uint8_t> binary_signature = map;
  binary_signature[0] = 0x01;
  std::vector<uint8_t> fv = Hob(0x0005, 24);
  PutAt(fv, 8, 0xFF100000, 8);
  PutAt(fv, 16, 0xE00000, 8);
  std::vector<uint8_t> handoff_high_mode = Hob(0x0001, 56);
  PutAt(handoff_high_mode, 8, 9, 4);
  PutAt(handoff_high_mode, 12, 0x99, 4);

  struct Case {
    const char *why;
    std::vector<HobSpec> hobs;
    const char *table;  // the table the HOB is written as
  } const cases[] = {
      {"a hand-off table as the builder makes it", HobList().Handoff(0x20), "type = \"handoff\"\nboot_mode = \"recovery\""},
      {"a boot mode without a name", HobList().Raw(handoff_high_mode), "type = \"handoff\"\nboot_mode = 0x99"},
      {"a hand-off table with its memory fields", HobList().Raw(handoff_with_memory), "type = \"raw\""},
      {"platform information", HobList().Guid(gPlatformInfoHobGuid, PlatformInfoData(0xAABBCCDD, 0x5A, 7, 8)),
       "type = \"platform-info\"\ninfo_word = 0xAABBCCDD\ninfo_byte = 0x5A\ninfo_pair = [0x7, 0x8]"},
      {"platform data beyond the four values", HobList().Guid(gPlatformInfoHobGuid, platform_extra),
       "type = \"guid\"\nguid = \"gPlatformInfoHobGuid\""},
      {"a debug level", HobList().Guid(gDebugMessageConfigGuid, {0x40, 0, 0, 0x80, 0, 0, 0, 0}),
       "type = \"debug-level\"\nlevel = 0x80000040\n"},
      {"a debug level 33 bytes long", HobList().GuidWithLength(gDebugMessageConfigGuid, {0x40, 0, 0, 0x80}, 33),
       "type = \"debug-level\"\nlevel = 0x80000040\nlength = 33"},
      {"a recovery HOB", HobList().Guid(gRecoveryFlashDeviceMapHobGuid, {0, 0, 0xF0, 0xFF, 0, 0, 0, 0}),
       "type = \"recovery-flash-map\"\naddress = 0xFFF00000"},
      {"a map", HobList().Guid(gFlashDeviceMapHobGuid, map), "type = \"flash-map\"\nbase_address = 0xFF000000"},
      {"a map whose checksum is wrong", HobList().Guid(gFlashDeviceMapHobGuid, bad_checksum), "checksum = 0x"},
      {"a map whose signature is not text", HobList().Guid(gFlashDeviceMapHobGuid, binary_signature),
       "type = \"guid\"\nguid = \"gFlashDeviceMapHobGuid\""},
      {"a GUID HOB of 30 bytes", HobList().GuidWithLength(gBootTimestampHobGuid, {1, 2, 3, 4, 5, 6}, 30),
       "type = \"guid\"\nguid = \"gBootTimestampHobGuid\"\ndata = \"01 02 03 04 05 06\"\nlength = 30"},
      {"an unnamed GUID with trailing zeros", HobList().Guid(EFI_GUID{1, 2, 3, {4}}, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "guid = \"00000001-0002-0003-0400-000000000000\"\ndata = \"09\"\nsize = 16"},
      {"a firmware-volume HOB", HobList().Raw(fv), "type = \"raw\""},
      {"a HOB type nobody knows", HobList().Raw(Hob(0x1234, 16)), "type = \"raw\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> list = ListOf(c.hobs);
    const ScenarioFromHobs written = WriteScenarioFromHobs(list, {"dump.bin", {}, ""});
    ASSERT_FALSE(written.error) << written.error->message;
    EXPECT_NE(written.text.find(c.table), std::string::npos) << written.text;
    EXPECT_EQ(written.hobs, 1u);
    EXPECT_EQ(Rebuilt(written.text), list) << written.text;
  }
}

// Lists of random HOBs of every kind the writer tells apart (known GUIDs with
// random data, maps with random layouts, checksums and signatures, hand-off
// tables, HOBs of other types, odd lengths) all come back byte for byte.
TEST(HobScenarioWriter, RandomListsComeBackByteForByte) {
  std::mt19937 random(20261225);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const auto bytes = [&](size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t &b : out) b = static_cast<uint8_t>(below(4) == 0 ? random() : 0);
    return out;
  };
  const EFI_GUID known[] = {gPlatformInfoHobGuid, gDebugMessageConfigGuid, gFlashDeviceMapHobGuid,
                            gRecoveryFlashDeviceMapHobGuid, EFI_GUID{0x12345678, 1, 2, {3}}};
  const uint32_t strides[] = {52, 52, 64, 40, 0};
  size_t typed_maps = 0;
  for (int list_number = 0; list_number < 200; ++list_number) {
    SCOPED_TRACE(list_number);
    HobList hobs;
    for (uint32_t i = 0, n = 1 + below(6); i < n; ++i) {
      switch (below(4)) {
        case 0:
          hobs.Handoff(below(2) == 0 ? 0x20 : below(0x100));
          break;
        case 1: {
          std::vector<uint8_t> raw = bytes(8 + 8 * below(6));
          const uint16_t types[] = {0x0002, 0x0003, 0x0005, 0x0006, 0x0007, 0x0009, 0x000C, 0xFFFE, 0x1234};
          PutAt(raw, 0, types[below(std::size(types))], 2);
          PutAt(raw, 2, raw.size(), 2);
          hobs.Raw(raw);
          break;
        }
        default: {
          const EFI_GUID &name = known[below(std::size(known))];
          std::vector<uint8_t> data = bytes(below(300));
          if (std::memcmp(&name, &gFlashDeviceMapHobGuid, sizeof(EFI_GUID)) == 0) {
            FlashMap map;
            map.BaseAddress(random()).EntrySize(strides[below(std::size(strides))]);
            for (uint32_t e = 0, entries = below(4); e < entries; ++e) {
              map.Entry(known[below(std::size(known))], below(2) ? EFI_GUID{} : known[0], random(), random(),
                        below(4));
            }
            if (below(3) == 0) map.BadChecksum();
            if (below(4) == 0) map.Size(below(400));
            data = map;
            if (below(5) == 0) data[0] = static_cast<uint8_t>(random());
          }
          if (below(3) == 0) {
            hobs.GuidWithLength(name, data, static_cast<uint16_t>(24 + data.size() + below(5)));
          } else {
            hobs.Guid(name, data);
          }
        }
      }
    }
    const std::vector<uint8_t> list = ListOf(hobs);
    const ScenarioFromHobs written = WriteScenarioFromHobs(list, {"dump.bin", {}, ""});
    ASSERT_FALSE(written.error) << written.error->message;
    EXPECT_EQ(Rebuilt(written.text), list) << written.text;
    typed_maps += Count(written.text, "type = \"flash-map\"");
  }
  EXPECT_GT(typed_maps, 0u) << "some random maps are written as maps";
}

// The plain end HOB is left to the platform; an end HOB of another length,
// and bytes after it, are written raw with the platform's end HOB off.
TEST(HobScenarioWriter, EndOfListAsDumped) {
  std::vector<uint8_t> plain = ListOf(HobList().Handoff(0));
  ScenarioFromHobs written = WriteScenarioFromHobs(plain, {"dump.bin", {}, ""});
  EXPECT_EQ(Count(written.text, "[[hob]]"), 1u);
  EXPECT_EQ(written.text.find("end_hob"), std::string::npos);

  std::vector<uint8_t> odd = ListOf(HobList().Handoff(0));
  odd.resize(odd.size() - 8);
  const std::vector<uint8_t> long_end = Hob(0xFFFF, 16);
  odd.insert(odd.end(), long_end.begin(), long_end.end());
  std::vector<uint8_t> trailing = plain;
  trailing.insert(trailing.end(), {0xAA, 0xBB, 0xCC});
  for (const auto &list : {odd, trailing}) {
    written = WriteScenarioFromHobs(list, {"dump.bin", {}, ""});
    ASSERT_FALSE(written.error);
    EXPECT_NE(written.text.find("end_hob = false"), std::string::npos);
    EXPECT_EQ(Rebuilt(written.text), list) << written.text;
  }
}

// A malformed list gives no scenario but the offset where it breaks.
TEST(HobScenarioWriter, MalformedListGivesTheOffset) {
  std::vector<uint8_t> list = ListOf(HobList().Handoff(0));
  const std::vector<uint8_t> past = Hob(0x0004, 24);
  list.insert(list.end() - 8, past.begin(), past.begin() + 16);  // a GUID HOB of 24 bytes with 16 left
  list.resize(56 + 16);
  const ScenarioFromHobs written = WriteScenarioFromHobs(list, {"dump.bin", {}, ""});
  ASSERT_TRUE(written.error);
  EXPECT_EQ(written.error->offset, 56u);
  EXPECT_NE(written.error->message.find("runs past the end"), std::string::npos) << written.error->message;
  EXPECT_TRUE(written.text.empty());
}

// The memory the HOBs point at is named until a window covers it: a
// firmware volume, the map a recovery HOB names and the regions of a map,
// the volume the module reads marked as such.
TEST(HobScenarioWriter, NamesMemoryNoWindowCovers) {
  std::vector<uint8_t> fv = Hob(0x0005, 24);
  PutAt(fv, 8, 0xFF100000, 8);
  PutAt(fv, 16, 0x100000, 8);
  const std::vector<uint8_t> map =
      FlashMap().BaseAddress(0xFF000000).Entry(gVariableFvRegionTypeGuid, {}, 0, 0x40000);
  const std::vector<uint8_t> list = ListOf(HobList()
                                               .Raw(fv)
                                               .Guid(gRecoveryFlashDeviceMapHobGuid, {0, 0, 0xF0, 0xFF, 0, 0, 0, 0})
                                               .Guid(gFlashDeviceMapHobGuid, map));
  const ScenarioFromHobs bare = WriteScenarioFromHobs(list, {"dump.bin", {}, ""});
  EXPECT_TRUE(NamesMemory(bare.text, "0xFF100000-0xFF1FFFFF", "the firmware volume of the FV HOB at 0x0")) << bare.text;
  EXPECT_TRUE(NamesMemory(bare.text, "0xFFF00000",
                          "the flash device map named by the gRecoveryFlashDeviceMapHobGuid HOB at 0x18; the module "
                          "reads it"));
  EXPECT_TRUE(NamesMemory(bare.text, "0xFF000000-0xFF03FFFF",
                          "the gVariableFvRegionTypeGuid region of the map in the gFlashDeviceMapHobGuid HOB at 0x38; "
                          "the module reads its volume header"));
  EXPECT_LT(bare.text.find("#   0xFF000000-"), bare.text.find("#   0xFF100000-")) << "in address order";

  // A window over the lower half of the part covers the map's region only.
  const ScenarioFromHobs covered =
      WriteScenarioFromHobs(list, {"dump.bin", {FlashWindow(0xFF000000, 0x100000)}, "[[flash]]\nbase = 0xFF000000\n"
                                                                                   "size = 0x100000\n"});
  EXPECT_TRUE(NamesMemory(covered.text, "0xFF100000-0xFF1FFFFF", "firmware volume"));
  EXPECT_TRUE(NamesMemory(covered.text, "0xFFF00000", "flash device map"));
  EXPECT_FALSE(NamesMemory(covered.text, "0xFF000000-0xFF03FFFF", "")) << covered.text;
  EXPECT_EQ(ParseScenarioText(covered.text, "t.toml").flash.size(), 1u) << "the window's table is written";

  const ScenarioFromHobs whole = WriteScenarioFromHobs(list, {"dump.bin", {FlashWindow(0xFF000000, 0x1000000)}, ""});
  EXPECT_EQ(whole.text.find("no [[flash]] window covers"), std::string::npos) << whole.text;
}

}  // namespace
}  // namespace quorvel::emu
