// PCI configuration access: every routine is a memory access at the PCI
// Express window base plus the configuration address, and the OR and AND
// forms read, modify and write back.
#include "QuorvelEmu/ModuleHeaders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

class PciExpressTest : public ModuleTest {};

struct ExpectedAccess {
  bool Write;
  uint8_t Width;
  uint64_t Value;
};

// With no function behind the address every read floats high, so each
// routine's accesses and the value it writes back are fixed.
TEST_F(PciExpressTest, AccessesThroughTheWindow) {
  const UINTN Address = PCI_LIB_ADDRESS(0, 30, 2, 0x40);
  struct AccessCase {
    std::function<uint64_t()> Call;
    uint64_t Returned;
    std::vector<ExpectedAccess> Accesses;
    const char *Why;
  };
  const AccessCase kCases[] = {
      {[&] { return PciRead8(Address); }, 0xFF, {{false, 1, 0xFF}}, "8-bit read"},
      {[&] { return PciRead16(Address); }, 0xFFFF, {{false, 2, 0xFFFF}}, "16-bit read"},
      {[&] { return PciRead32(Address); }, 0xFFFFFFFF, {{false, 4, 0xFFFFFFFF}}, "32-bit read"},
      {[&] { return PciWrite8(Address, 0x12); }, 0x12, {{true, 1, 0x12}}, "8-bit write"},
      {[&] { return PciWrite16(Address, 0x1234); }, 0x1234, {{true, 2, 0x1234}}, "16-bit write"},
      {[&] { return PciWrite32(Address, 0x12345678); }, 0x12345678, {{true, 4, 0x12345678}}, "32-bit write"},
      {[&] { return PciOr8(Address, 0x01); }, 0xFF, {{false, 1, 0xFF}, {true, 1, 0xFF}}, "8-bit OR"},
      {[&] { return PciOr16(Address, 0x0004); }, 0xFFFF, {{false, 2, 0xFFFF}, {true, 2, 0xFFFF}}, "16-bit OR"},
      {[&] { return PciAnd16(Address, 0xFFFB); }, 0xFFFB, {{false, 2, 0xFFFF}, {true, 2, 0xFFFB}}, "16-bit AND"},
  };
  Start(PlatformScenario());
  InImage([] { EXPECT_EQ(mPciExpressBase, 0x80000000u); });
  for (const AccessCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    size_t Before = Report().hardware.size();
    uint64_t Returned = 0;
    InImage([&] { Returned = C.Call(); });
    EXPECT_EQ(Returned, C.Returned);
    RunReport Run = Report();
    ASSERT_EQ(Run.hardware.size() - Before, C.Accesses.size());
    for (size_t Index = 0; Index < C.Accesses.size(); Index++) {
      const RunReport::HardwareAccess &Seen = Run.hardware[Before + Index];
      EXPECT_EQ(Seen.space, "pci");
      EXPECT_EQ(Seen.address, Address);
      EXPECT_EQ(Seen.write, C.Accesses[Index].Write);
      EXPECT_EQ(Seen.width, C.Accesses[Index].Width);
      EXPECT_EQ(Seen.value, C.Accesses[Index].Value);
    }
  }
}

}  // namespace
}  // namespace quorvel::module_test
