// The HOB walk over hand-built lists: it stops at the end HOB and at any HOB
// too short to step over, and never matches a GUID HOB too short for its
// name; and the boot mode of the captured list.
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

// A HOB list in test memory, built byte by byte.
class HobBytes {
 public:
  // Every piece is appended whole, by a routine kept out of line: g++ 12 at
  // -O3, inlining the vector's growth into a test, reads it as writes past
  // the end (-Warray-bounds, -Wstringop-overflow).
  HobBytes &Header(uint16_t Type, uint16_t Length) {
    uint8_t Header[8] = {};
    std::memcpy(&Header[0], &Type, 2);
    std::memcpy(&Header[2], &Length, 2);
    return Append(Header, sizeof(Header));
  }
  HobBytes &Guid(const EFI_GUID &Name, size_t DataSize) {
    Header(EFI_HOB_TYPE_GUID_EXTENSION, (uint16_t)(24 + DataSize));
    Append(&Name, sizeof(Name));
    const std::vector<uint8_t> Zeros(DataSize, 0);
    return Append(Zeros.data(), Zeros.size());
  }
  [[gnu::noinline]] HobBytes &Append(const void *Data, size_t Size) {
    Bytes.insert(Bytes.end(), (const uint8_t *)Data, (const uint8_t *)Data + Size);
    return *this;
  }
  HobBytes &End() { return Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  std::vector<uint8_t> Bytes;
};

// A walk that meets a HOB shorter than its header stops there instead of
// looping or stepping backwards.
TEST(HobWalkTest, ShortHobEndsTheWalk) {
  struct LengthCase {
    uint16_t Length;
    bool Found;
    const char *Why;
  };
  const LengthCase kCases[] = {
      {0, false, "length 0 would never move"},
      {7, false, "shorter than the header"},
      {8, true, "a bare header is stepped over"},
  };
  for (const LengthCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    // The first HOB takes 8 bytes whatever its length field says.
    HobBytes List;
    List.Header(EFI_HOB_TYPE_CPU, C.Length);
    List.Guid(gPlatformInfoHobGuid, 8).End();
    VOID *Found = GetNextGuidHob(&gPlatformInfoHobGuid, List.Bytes.data());
    EXPECT_EQ(Found, C.Found ? (VOID *)(List.Bytes.data() + 8) : nullptr);
  }
}

// A GUID HOB of 16 bytes whose following bytes spell the rest of the name is
// still not a match: its name would lie outside it.
TEST(HobWalkTest, GuidHobTooShortForItsName) {
  HobBytes List;
  List.Header(EFI_HOB_TYPE_GUID_EXTENSION, 16).Append(&gPlatformInfoHobGuid, 8);
  // The next "HOB" starts with the second half of the name; the walk steps
  // over it by the length those bytes give, so the end HOB goes there.
  size_t Next = List.Bytes.size();
  List.Append(gPlatformInfoHobGuid.Data4, 8);
  uint16_t NextLength;
  std::memcpy(&NextLength, &List.Bytes[Next + 2], sizeof(NextLength));
  List.Bytes.resize(Next + NextLength, 0);
  List.End();
  EXPECT_EQ(GetNextGuidHob(&gPlatformInfoHobGuid, List.Bytes.data()), nullptr);
}

// The walk starts at the given HOB, so a later search finds the next match.
TEST(HobWalkTest, NextMatchFromAGivenHob) {
  HobBytes List;
  List.Guid(gPlatformInfoHobGuid, 8).Guid(gDebugInfoDataGuid, 0).Guid(gPlatformInfoHobGuid, 16).End();
  VOID *First = GetNextGuidHob(&gPlatformInfoHobGuid, List.Bytes.data());
  ASSERT_EQ(First, (VOID *)List.Bytes.data());
  VOID *Second = GetNextGuidHob(&gPlatformInfoHobGuid, (UINT8 *)First + GET_HOB_LENGTH(First));
  EXPECT_EQ(Second, (VOID *)(List.Bytes.data() + 32 + 24));
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(Second), 16u);
}

class BootModeTest : public ModuleTest {};

// The boot mode is the hand-off table's, the first HOB of the captured list.
TEST_F(BootModeTest, FromTheHandOffTable) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.hobs = HobList().Handoff(BOOT_IN_RECOVERY_MODE).Guid(gPlatformInfoHobGuid, emu::PlatformInfoData(1, 2, 3, 4));
  Start(Spec);
  InImage([] { EXPECT_EQ(GetBootModeHob(), BOOT_IN_RECOVERY_MODE); });
}

}  // namespace
}  // namespace quorvel::module_test
