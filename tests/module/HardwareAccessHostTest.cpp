// The host instance of the hardware routines with no platform attached: an
// empty bus where port reads float high, MMIO is plain memory and the
// time-stamp counter stands still.
#include <gtest/gtest.h>

#include "Host/HostHardwarePort.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::module_test {
namespace {

// Without a platform every routine still answers, the way an empty bus would.
TEST(HardwareAccessHostTest, EmptyBusWithoutAPlatform) {
  ASSERT_EQ(gHostHardwarePort, nullptr);
  EXPECT_EQ(IoRead8(0x3F8), 0xFFu);
  EXPECT_EQ(IoRead16(0x3F8), 0xFFFFu);
  EXPECT_EQ(IoRead32(0xCF8), 0xFFFFFFFFu);
  EXPECT_EQ(IoWrite8(0x80, 0x5A), 0x5Au);
  EXPECT_EQ(AsmReadTsc(), 0u);

  UINT32 Memory = 0;
  EXPECT_EQ(MmioWrite32((UINTN)&Memory, 0xA5A5F00D), 0xA5A5F00Du);
  EXPECT_EQ(Memory, 0xA5A5F00Du);
  EXPECT_EQ(MmioRead16((UINTN)&Memory), 0xF00Du);
  EXPECT_EQ(MmioWrite8((UINTN)&Memory, 0x11), 0x11u);
  EXPECT_EQ(MmioRead32((UINTN)&Memory), 0xA5A5F011u);
}

}  // namespace
}  // namespace quorvel::module_test
