// The hardware seam: the buses module code reaches through the kit's
// hardware-access routines, the virtual clock, and the debugger events.
#include "emulator/PlatformTestSupport.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu::test {
namespace {

constexpr uint64_t kPciWindow = 0x80000000;

// On a board without devices, ports nobody answers and absent PCI functions
// read all ones; MMIO outside the PCI window is a violation; every access is
// logged with the virtual time, which only hardware use advances.
TEST_F(PlatformTest, BusesAndClock) {
  ScenarioSpec bare;
  bare.devices.chipset.present = false;
  bare.devices.uart.reset();
  Build(bare);
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(bare);
  UINT64 tsc_before = 0;
  UINT64 tsc_after = 0;
  Platform().CallInImage(*image, [&] {
    EXPECT_EQ(IoRead8(0x3F8 + 5), 0xFF);
    EXPECT_EQ(IoRead32(0xCF8), 0xFFFFFFFFu);
    IoWrite8(0x80, 0x12);
    EXPECT_EQ(MmioRead16(kPciWindow + PCI_LIB_ADDRESS(0, 31, 0, 0)), 0xFFFF);
    MmioWrite32(kPciWindow + PCI_LIB_ADDRESS(0, 31, 2, 0x40), 0x501);
    EXPECT_EQ(MmioRead8(0xFED00000), 0xFF);
    tsc_before = AsmReadTsc();
    CpuPause();
    tsc_after = AsmReadTsc();
  });
  EXPECT_GT(tsc_after, tsc_before);

  RunReport report = Report();
  struct Expected {
    const char *space;
    bool write;
    uint64_t address;
    uint8_t width;
    uint64_t value;
  };
  const Expected expected[] = {
      {"io", false, 0x3FD, 1, 0xFF},
      {"io", false, 0xCF8, 4, 0xFFFFFFFF},
      {"io", true, 0x80, 1, 0x12},
      {"pci", false, PCI_LIB_ADDRESS(0, 31, 0, 0), 2, 0xFFFF},
      {"pci", true, PCI_LIB_ADDRESS(0, 31, 2, 0x40), 4, 0x501},
      {"mmio", false, 0xFED00000, 1, 0xFF},
  };
  ASSERT_EQ(report.hardware.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.hardware[i].space, expected[i].space);
    EXPECT_EQ(report.hardware[i].write, expected[i].write);
    EXPECT_EQ(report.hardware[i].address, expected[i].address);
    EXPECT_EQ(report.hardware[i].width, expected[i].width);
    EXPECT_EQ(report.hardware[i].value, expected[i].value);
    if (i > 0) {
      EXPECT_GT(report.hardware[i].time, report.hardware[i - 1].time);
    }
  }
  EXPECT_EQ(report.clock, tsc_after);
  auto unmapped = TakeViolations("mmio-unmapped");
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_NE(unmapped[0].detail.find("0xFED00000"), std::string::npos);
}

// The clock is deterministic: the same accesses give the same times.
TEST_F(PlatformTest, ClockRepeats) {
  auto run = [] {
    HostPlatform platform{ScenarioSpec{}};
    std::unique_ptr<ModuleImage> image = MakeHostModuleImage(ScenarioSpec{});
    UINT64 tsc = 0;
    platform.CallInImage(*image, [&] {
      (void)IoRead8(0x61);
      CpuPause();
      tsc = AsmReadTsc();
    });
    return tsc;
  };
  EXPECT_EQ(run(), run());
}

// A breakpoint is counted and returns; a dead loop is counted and ended.
TEST_F(PlatformTest, DebuggerEvents) {
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(ScenarioSpec{});
  Platform().CallInImage(*image, [&] {
    CpuBreakpoint();
    CpuDeadLoop();
    CpuDeadLoop();
  });
  RunReport report = Report();
  EXPECT_EQ(report.breakpoints, 1u);
  EXPECT_EQ(report.dead_loops, 2u);
}

}  // namespace
}  // namespace quorvel::emu::test
