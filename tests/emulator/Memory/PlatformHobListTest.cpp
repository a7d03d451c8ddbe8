// The HOB list the platform hands over: built from the scenario in order and
// ending right before an inaccessible page.
#include <cstring>

#include "Pi/PiHob.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

const uint8_t *HobList(EFI_SYSTEM_TABLE *st) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (SameGuid(st->ConfigurationTable[i].VendorGuid, gEfiHobListGuid)) {
      return static_cast<const uint8_t *>(st->ConfigurationTable[i].VendorTable);
    }
  }
  return nullptr;
}

struct Hob {
  uint16_t type, length;
  size_t offset;
};

std::vector<Hob> Walk(const uint8_t *list) {
  std::vector<Hob> hobs;
  size_t at = 0;
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list + at, sizeof(header));
    hobs.push_back({header.HobType, header.HobLength, at});
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) return hobs;
    at += header.HobLength;
  }
}

// The HOB region left by a platform that went is reused by the next one as
// a fresh region would be: whatever was written into the page the list lies
// in (before the list, over it) reads as zeros and the new list again.
TEST_F(PlatformTest, ReusedHobRegionReadsAsFresh) {
  ScenarioSpec scenario;
  scenario.hobs = emu::HobList().Handoff(BOOT_WITH_FULL_CONFIGURATION).Guid(gPlatformInfoHobGuid, {1, 2, 3, 4});
  Build(scenario);
  auto *list = const_cast<uint8_t *>(HobList(Platform().SystemTable()));
  ASSERT_NE(list, nullptr);
  const std::vector<Hob> before = Walk(list);
  const size_t list_size = before.back().offset + before.back().length;
  std::vector<uint8_t> bytes(list, list + list_size);
  uint8_t *page = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(list) & ~uintptr_t{0xFFF});
  std::memset(page, 0x5A, static_cast<size_t>(list - page) + list_size);

  BuildAfter(scenario);
  const uint8_t *again = HobList(Platform().SystemTable());
  ASSERT_EQ(again, list) << "the region was not reused, so this test shows nothing";
  for (const uint8_t *at = page; at < again; ++at) ASSERT_EQ(*at, 0u) << "at offset " << (at - page);
  EXPECT_EQ(std::vector<uint8_t>(again, again + list_size), bytes);
}

// HOBs come in scenario order: the hand-off table with its boot mode, GUID
// HOBs padded to 8 bytes unless a length is given, raw bytes as written,
// then the end HOB.
TEST_F(PlatformTest, HobListInOrder) {
  ScenarioSpec scenario;
  scenario.hobs = emu::HobList()
                      .Handoff(BOOT_IN_RECOVERY_MODE)
                      .Guid(gPlatformInfoHobGuid, {1, 2, 3, 4, 5})
                      .GuidWithLength(gDebugMessageConfigGuid, {0x40, 0, 0, 0x80}, 32)
                      .Raw({0x06, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0});
  Build(scenario);
  const uint8_t *list = HobList(Platform().SystemTable());
  ASSERT_NE(list, nullptr);
  std::vector<Hob> hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 5u);
  const std::pair<uint16_t, uint16_t> shape[] = {
      {EFI_HOB_TYPE_HANDOFF, 56}, {EFI_HOB_TYPE_GUID_EXTENSION, 32}, {EFI_HOB_TYPE_GUID_EXTENSION, 32},
      {EFI_HOB_TYPE_CPU, 16},     {EFI_HOB_TYPE_END_OF_HOB_LIST, 8},
  };
  for (size_t i = 0; i < hobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hobs[i].type, shape[i].first);
    EXPECT_EQ(hobs[i].length, shape[i].second);
  }
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, list, sizeof(handoff));
  EXPECT_EQ(handoff.BootMode, BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uint64_t>(list + hobs[4].offset));
  EXPECT_EQ(std::memcmp(list + hobs[1].offset + 8, &gPlatformInfoHobGuid, 16), 0);
  EXPECT_EQ(list[hobs[1].offset + 24 + 4], 5);
  EXPECT_EQ(list[hobs[1].offset + 24 + 5], 0) << "padding is zero";
  EXPECT_EQ(list[hobs[3].offset + 8], 0xAA);
}

// A walk past the end of the list faults at once.
TEST_F(PlatformTest, HobListEndsAtAGuardPage) {
  const uint8_t *list = HobList(Platform().SystemTable());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(Walk(list).size(), 1u) << "only the end HOB";
  const volatile uint8_t *past = list + sizeof(EFI_HOB_GENERIC_HEADER);
  EXPECT_EQ(list[7], 0);
  EXPECT_DEATH((void)*past, "");
}

// A GUID HOB with a length below its header keeps header and data whole;
// only the length field is off.
TEST_F(PlatformTest, ShortGuidHobLength) {
  ScenarioSpec scenario;
  scenario.hobs = emu::HobList().GuidWithLength(gPlatformInfoHobGuid, {7, 7, 7, 7, 7, 7, 7, 7}, 16);
  scenario.append_end_hob = false;
  Build(scenario);
  const uint8_t *list = HobList(Platform().SystemTable());
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list, sizeof(header));
  EXPECT_EQ(header.HobLength, 16);
  EXPECT_EQ(list[24 + 7], 7);
  EXPECT_DEATH((void)*(const volatile uint8_t *)(list + 32), "");
}

// A GUID HOB with no data is its 24-byte header alone (the sanitizer build
// once stopped here, copying from a data vector that had no storage).
TEST_F(PlatformTest, GuidHobWithoutData) {
  ScenarioSpec scenario;
  scenario.hobs = emu::HobList().Guid(gPlatformInfoHobGuid, {});
  Build(scenario);
  const uint8_t *list = HobList(Platform().SystemTable());
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list, sizeof(header));
  EXPECT_EQ(header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(header.HobLength, 24);
  std::memcpy(&header, list + 24, sizeof(header));
  EXPECT_EQ(header.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

}  // namespace
}  // namespace quorvel::emu::test
