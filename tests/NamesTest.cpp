// Status and GUID names as every report and scenario file uses them.
#include <gtest/gtest.h>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/Report.h"

namespace quorvel::emu {
namespace {

// A status value prints as its UEFI name both ways; an unknown one as hex.
TEST(Names, StatusNamesRoundTrip) {
  EXPECT_EQ(StatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_EQ(StatusName(0x800000000000000EULL), "EFI_NOT_FOUND");
  EXPECT_EQ(StatusFromName("EFI_SECURITY_VIOLATION"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(StatusName(0x8000000000000099ULL), "0x8000000000000099");
  EXPECT_FALSE(StatusFromName("EFI_NOT_A_STATUS").has_value());
}

// GUID text uses the registry form; the first three fields are numbers, the
// last eight bytes are as written.
TEST(Names, GuidTextAndKnownNames) {
  EXPECT_EQ(GuidToString(gPlatformInfoHobGuid), "1E2ACC41-E26A-483D-AFC7-A056C34E087B");
  auto parsed = GuidFromString("{7b80c8ef-1bff-42f1-a6fb-fce6a46aeadf}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(GuidName(*parsed), "gSmmQuorvelProtocolGuid");
  EXPECT_EQ(parsed->Data4[0], 0xA6);
  EXPECT_FALSE(GuidFromString("7B80C8EF-1BFF-42F1-A6FB-FCE6A46AEAD").has_value());
  EXPECT_FALSE(GuidFromString("7B80C8EF-1BFF-42F1-A6FB-FCE6A46AEADG").has_value());
  EXPECT_EQ(GuidFromName("gDebugMessageConfigGuid")->Data1, 0x091AAE73u);
}

}  // namespace
}  // namespace quorvel::emu
