// The device models behind the hardware seam: the 16550, the ACPI PM timer
// and the chipset registers that place it, PCI configuration space with
// bridges and a PCI UART, and the access log.
#include <fmt/format.h>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

constexpr uint64_t kPciWindow = 0x80000000;

uint64_t Pci(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return kPciWindow + PCI_LIB_ADDRESS(bus, device, function, reg);
}

class DeviceModels : public PlatformTest {
 protected:
  // Builds the platform of Scenario and runs Body as module code on it.
  void Run(const ScenarioSpec &scenario, const std::function<void()> &body) {
    Build(scenario);
    image_ = MakeHostModuleImage(scenario);
    Platform().CallInImage(*image_, body);
  }
  std::unique_ptr<ModuleImage> image_;
};

// The divisor latch shares indexes 0 and 1 with the data and interrupt
// registers; the FIFO reset bits clear themselves; interrupt enable and
// modem control keep their defined bits; transmitted bytes are kept.
TEST_F(DeviceModels, UartRegisters) {
  Run(ScenarioSpec{}, [] {
    IoWrite8(0x3FB, 0x80);
    IoWrite8(0x3F8, 0x0C);
    IoWrite8(0x3F9, 0x00);
    EXPECT_EQ(IoRead8(0x3F8), 0x0C);
    IoWrite8(0x3FB, 0x03);
    EXPECT_EQ(IoRead8(0x3F8), 0x00) << "receive buffer, nothing received";
    IoWrite8(0x3F9, 0xFF);
    EXPECT_EQ(IoRead8(0x3F9), 0x0F);
    IoWrite8(0x3FA, 0x07);
    EXPECT_EQ(IoRead8(0x3FA), 0xC1) << "FIFOs on, no interrupt pending";
    IoWrite8(0x3FC, 0xFF);
    IoWrite8(0x3F8, 'A');
    IoWrite8(0x3FF, 0x5A);
    EXPECT_EQ(IoRead8(0x3FF), 0x5A);
  });
  const UartRecord uart = Report().uarts.at(0);
  EXPECT_EQ(uart.divisor, 0x0C);
  EXPECT_EQ(uart.line_control, 0x03);
  EXPECT_EQ(uart.fifo_control, 0x01);
  EXPECT_EQ(uart.interrupt_enable, 0x0F);
  EXPECT_EQ(uart.modem_control, 0x1F);
  EXPECT_EQ(uart.transmitted, std::vector<uint8_t>{'A'});
  std::vector<std::string> names;
  for (const auto &access : uart.accesses) names.push_back(std::string(access.write ? "W " : "R ") + access.name);
  EXPECT_EQ(names, (std::vector<std::string>{"W LCR", "W DLL", "W DLM", "R DLL", "W LCR", "R RBR", "W IER", "R IER",
                                             "W FCR", "R IIR", "W MCR", "W THR", "W SCR", "R SCR"}));
}

// Line status reports the transmitter busy for the given number of reads,
// or always; identical reads in a row are one log entry with a count.
TEST_F(DeviceModels, LineStatusBusyReads) {
  for (uint64_t busy : {uint64_t{0}, uint64_t{3}, kUartBusyForever}) {
    SCOPED_TRACE(busy);
    ScenarioSpec scenario;
    scenario.devices.uart->busy_reads = busy;
    std::vector<uint8_t> seen;
    Run(scenario, [&] {
      for (int i = 0; i < 5; i++) seen.push_back(IoRead8(0x3FD));
    });
    for (uint64_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], i < busy ? 0x00 : 0x60) << i;
    const std::vector<RunReport::HardwareAccess> log = Report().hardware;
    ASSERT_EQ(log.size(), busy == 0 || busy == kUartBusyForever ? 1u : 2u);
    EXPECT_EQ(log[0].repeat, busy == 0 || busy == kUartBusyForever ? 5u : 3u);
  }
}

// A memory-mapped UART with a 4-byte stride answers at base + index * 4
// only; the bytes between registers read 0; MMIO past it is unmapped.
TEST_F(DeviceModels, UartInMemoryWithStride) {
  ScenarioSpec scenario;
  scenario.devices.uart->mmio = true;
  scenario.devices.uart->base = 0xFED00000;
  scenario.devices.uart->stride = 4;
  Run(scenario, [] {
    EXPECT_EQ(MmioRead8(0xFED00000 + 5 * 4), 0x60);
    MmioWrite8(0xFED00000 + 3 * 4, 0x1B);
    EXPECT_EQ(MmioRead8(0xFED00000 + 3 * 4 + 1), 0x00);
    EXPECT_EQ(IoRead8(0x3FD), 0xFF) << "nothing in port space";
    EXPECT_EQ(MmioRead8(0xFED00000 + 8 * 4), 0xFF);
  });
  EXPECT_EQ(Report().uarts.at(0).line_control, 0x1B);
  EXPECT_EQ(TakeViolations("mmio-unmapped").size(), 1u);
}

// The PM timer is a 24-bit count derived exactly from the TSC: start +
// TSC * 3579545 / rate; at 1000 TSC ticks per timer tick each port read
// (1000 ticks) moves it by one, across the wrap.
TEST_F(DeviceModels, PmTimerFollowsTheClock) {
  ScenarioSpec scenario;
  scenario.devices.clock.tsc_hz = 3579545000;
  scenario.devices.clock.pm_timer_start = 0xFFFFFE;
  std::vector<uint32_t> counts;
  Run(scenario, [&] {
    for (int i = 0; i < 3; i++) counts.push_back(IoRead32(0x508));
  });
  EXPECT_EQ(counts, (std::vector<uint32_t>{0xFFFFFF, 0x000000, 0x000001}));

  ScenarioSpec rate;
  rate.devices.clock.pm_timer_start = 0x123;
  uint32_t count = 0;
  uint64_t tsc = 0;
  Run(rate, [&] {
    for (int i = 0; i < 5; i++) CpuPause();
    count = IoRead32(0x508);
    tsc = AsmReadTsc();
  });
  const uint64_t at_read = tsc - 20;  // the TSC read's own cost
  EXPECT_EQ(count, (0x123 + (unsigned __int128)at_read * 3579545 / 2400000000) & 0xFFFFFF);
}

// The count follows the exact formula read after read, whatever the TSC
// rate: rates with less than one, about one and many timer ticks per port
// read, and rates too large for the count to be followed step by step.
TEST_F(DeviceModels, PmTimerExactAtEveryRead) {
  struct Case {
    uint64_t tsc_hz;
    const char *why;
  } const kCases[] = {
      {2400000000, "the default rate"},
      {3579545000, "one timer tick per port read"},
      {1000, "thousands of timer ticks per TSC tick"},
      {7, "a rate far below the timer's"},
      {(1ull << 61) + 12345, "a rate above 2^61"},
      {~0ull, "the largest rate"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.why);
    ScenarioSpec scenario;
    scenario.devices.clock.tsc_hz = c.tsc_hz;
    scenario.devices.clock.pm_timer_start = 0xABCDEF;
    std::vector<std::pair<uint32_t, uint64_t>> reads;  // count, TSC after it
    Run(scenario, [&] {
      for (int i = 0; i < 40; i++) {
        for (int pause = 0; pause < i % 4; pause++) CpuPause();
        const uint32_t count = IoRead32(0x508);
        reads.push_back({count, AsmReadTsc()});
      }
    });
    for (size_t i = 0; i < reads.size(); ++i) {
      const uint64_t at_read = reads[i].second - 20;  // the TSC read's own cost
      const uint64_t expected = (0xABCDEF + (unsigned __int128)at_read * 3579545 / c.tsc_hz) & 0xFFFFFF;
      ASSERT_EQ(reads[i].first, expected) << "read " << i;
    }
  }
}

// The timer answers at (0:31:2 register 0x40 AND 0xFFFC) + 8 while bit 7 of
// 0:31:0 register 0x44 is set. Both base registers keep bit 0 set and bits
// 1-6 clear; identification registers ignore writes.
TEST_F(DeviceModels, ChipsetPlacesTheTimer) {
  ScenarioSpec scenario;
  scenario.devices.chipset.acpi_decode = false;
  Run(scenario, [] {
    EXPECT_EQ(IoRead32(0x508), 0xFFFFFFFFu) << "decoding off";
    MmioWrite16(Pci(0, 31, 0, 0x40), 0x0500);
    EXPECT_EQ(MmioRead16(Pci(0, 31, 0, 0x40)), 0x0501);
    MmioWrite8(Pci(0, 31, 0, 0x44), 0x80);
    EXPECT_NE(IoRead32(0x508), 0xFFFFFFFFu);
    MmioWrite16(Pci(0, 31, 2, 0x40), 0x06FF);
    EXPECT_EQ(MmioRead16(Pci(0, 31, 2, 0x40)), 0x0681);
    EXPECT_EQ(IoRead32(0x508), 0xFFFFFFFFu) << "moved away";
    EXPECT_LE(IoRead32(0x688), 0xFFFFFFu);
    const uint16_t vendor = MmioRead16(Pci(0, 31, 0, 0));
    MmioWrite16(Pci(0, 31, 0, 0), 0x1234);
    EXPECT_EQ(MmioRead16(Pci(0, 31, 0, 0)), vendor);
    EXPECT_EQ(MmioRead32(Pci(0, 30, 0, 0)), 0xFFFFFFFFu) << "no function there";
  });
  ScenarioSpec stopped;
  stopped.devices.chipset.pm_timer_running = false;
  stopped.devices.clock.pm_timer_start = 0x42;
  Run(stopped, [] {
    EXPECT_EQ(IoRead32(0x508), 0x42u);
    EXPECT_EQ(IoRead32(0x508), 0x42u);
    // PM_TMR is read-only, and its bits 31:24 read 0 (a 24-bit timer).
    IoWrite32(0x508, 0xFF123456);
    EXPECT_EQ(IoRead32(0x508), 0x42u);
  });
}

// The PM1a registers at the start of the ACPI block keep their bits as the
// ACPI fixed-hardware descriptions give them: PM1_EN takes only its defined
// enables, PM1_CNT keeps SCI_EN, BM_RLD and SLP_TYPx while GBL_RLS and SLP_EN
// read 0, and PM1_STS's TMR_STS is set once bit 23 of the timer's count
// toggles, and cleared by writing 1.
TEST_F(DeviceModels, Pm1RegistersAndTimerStatus) {
  ScenarioSpec scenario;
  scenario.devices.clock.pm_timer_start = 0x7FFFF0;
  Run(scenario, [] {
    EXPECT_EQ(IoRead16(0x500), 0x0000);
    IoWrite16(0x502, 0xFFFF);
    EXPECT_EQ(IoRead16(0x502), 0x4721);
    IoWrite16(0x504, 0xFFFF);
    EXPECT_EQ(IoRead16(0x504), 0x1C03);
    IoWrite8(0x505, 0x00);
    EXPECT_EQ(IoRead16(0x504), 0x0003) << "a byte write changes its own lane";
    uint32_t count = 0;
    for (int i = 0; i < 100000 && (count & 0x800000) == 0; ++i) count = IoRead32(0x508);
    ASSERT_NE(count & 0x800000, 0u);
    EXPECT_EQ(IoRead16(0x500), 0x0001) << "bit 23 of the count toggled";
    IoWrite16(0x500, 0xFFFE);
    EXPECT_EQ(IoRead16(0x500), 0x0001) << "only a 1 in bit 0 clears it";
    IoWrite16(0x500, 0x0001);
    EXPECT_EQ(IoRead16(0x500), 0x0000);
  });
}

// A PCI UART behind a bridge answers only while the bridge decodes that
// space with the address in its window, the UART's own decoding is on, both
// are at full power and the BAR holds an address; its BAR keeps its size
// alignment and type bit.
TEST_F(DeviceModels, PciUartBehindABridge) {
  struct ReachCase {
    std::function<void(PciFunction &bridge, PciFunction &uart)> change;
    bool answers;
    const char *why;
  };
  const ReachCase cases[] = {
      {[](PciFunction &, PciFunction &) {}, true, "everything on"},
      {[](PciFunction &b, PciFunction &) { b.Command(0x2); }, false, "bridge decodes memory only"},
      {[](PciFunction &b, PciFunction &) { b.IoWindow(0x30, 0x30); }, false, "address outside the window"},
      {[](PciFunction &b, PciFunction &) { b.PowerManagement(0x40, 3); }, false, "bridge in D3"},
      {[](PciFunction &, PciFunction &u) { u.Command(0); }, false, "UART decoding off"},
      {[](PciFunction &, PciFunction &u) { u.PowerManagement(0x40, 3); }, false, "UART in D3"},
      {[](PciFunction &, PciFunction &u) { u.Bar(0, 0x1); }, false, "empty BAR"},
      {[](PciFunction &b, PciFunction &) { b.Buses(2, 2); }, false, "no bridge leads to bus 1"},
  };
  for (const ReachCase &c : cases) {
    SCOPED_TRACE(c.why);
    PciFunction bridge = PciFunction::Bridge(0, 28, 0).Buses(1, 1).Command(0x1).IoWindow(0x20, 0x20);
    PciFunction uart = PciFunction::Uart(1, 0, 0).Bar(0, 0x2001).Command(0x1);
    c.change(bridge, uart);
    ScenarioSpec scenario;
    scenario.devices.uart.reset();
    scenario.devices.pci = {bridge, uart};
    uint8_t status = 0;
    Run(scenario, [&] { status = IoRead8(0x2005); });
    EXPECT_EQ(status, c.answers ? 0x60 : 0xFF);
  }

  ScenarioSpec sizing;
  emu::UartSpec memory;
  memory.mmio = true;
  sizing.devices.pci = {PciFunction::Uart(0, 5, 0), PciFunction::Uart(0, 6, 0, memory)};
  Run(sizing, [] {
    MmioWrite32(Pci(0, 5, 0, 0x10), 0xFFFFFFFF);
    EXPECT_EQ(MmioRead32(Pci(0, 5, 0, 0x10)), 0xFFFFFFF9u) << "8 bytes of ports";
    MmioWrite32(Pci(0, 6, 0, 0x10), 0xFFFFFFFF);
    EXPECT_EQ(MmioRead32(Pci(0, 6, 0, 0x10)), 0xFFFFF000u) << "4 KiB of memory";
  });
}

// Identical reads in a row are one entry with a count, unless a service
// call comes between them; writes are never merged. Each entry knows how
// many service calls came before it.
TEST_F(DeviceModels, AccessLogMerging) {
  Run(ScenarioSpec{}, [&] {
    (void)IoRead8(0x3FD);
    (void)IoRead8(0x3FD);
    IoWrite8(0x80, 1);
    IoWrite8(0x80, 1);
    (void)IoRead8(0x3FD);
    VOID *interface = nullptr;
    (void)BS()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, &interface);
    (void)IoRead8(0x3FD);
  });
  const std::vector<RunReport::HardwareAccess> log = Report().hardware;
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].repeat, 2u);
  EXPECT_EQ(log[1].repeat, 1u);
  EXPECT_EQ(log[2].repeat, 1u);
  EXPECT_EQ(log[3].repeat, 1u) << "after a write";
  EXPECT_EQ(log[3].calls_before, 0u);
  EXPECT_EQ(log[4].calls_before, 1u);
  EXPECT_EQ(Report().calls.at(0).time, log[3].time) << "a call takes the clock's time";
}

// Configuration-table entries from the scenario are published before the
// module runs, in platform-owned memory, or with a NULL table.
TEST_F(DeviceModels, ScenarioConfigurationTable) {
  ScenarioSpec scenario;
  ConfigTableSpec value;
  value.guid = gTscFrequencyGuid;
  value.data = {0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0};
  ConfigTableSpec null_table;
  null_table.guid = gBootTimestampHobGuid;
  null_table.null_table = true;
  scenario.configuration_table = {value, null_table};
  Build(scenario);
  EFI_SYSTEM_TABLE *system = Platform().SystemTable();
  std::vector<const EFI_CONFIGURATION_TABLE *> found;
  for (UINTN i = 0; i < system->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = system->ConfigurationTable[i];
    if (SameGuid(entry.VendorGuid, gTscFrequencyGuid) || SameGuid(entry.VendorGuid, gBootTimestampHobGuid)) {
      found.push_back(&entry);
    }
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*static_cast<const uint64_t *>(found[0]->VendorTable), 3000000000u);
  EXPECT_EQ(found[1]->VendorTable, nullptr);
  EXPECT_EQ(Report().configuration_table.size(), 4u);
  EXPECT_EQ(Report().configuration_table[2].value, std::optional<uint64_t>(3000000000u));
  EXPECT_EQ(Pool(Report(), "boot").outstanding_blocks, 0u) << "not the module's memory";
}

// Byte-array settings take bytes and zeros after them; a number for them,
// bytes for a numeric one, or more bytes than they hold are refused.
TEST_F(DeviceModels, ByteArraySettings) {
  EXPECT_EQ(HostByteSettingNames(), std::vector<std::string>{"UartPciPath"});
  ScenarioSpec path;
  path.setting_bytes["UartPciPath"] = {0x1C, 0x00, 0x40, 0x00, 0xFF, 0x00, 0x00, 0x00};
  EXPECT_NO_THROW((void)MakeHostModuleImage(path));
  struct Refused {
    std::function<void(ScenarioSpec &)> set;
    const char *why;
  };
  const Refused refused[] = {
      {[](ScenarioSpec &s) { s.settings["UartPciPath"] = 0xFF; }, "a number for the path"},
      {[](ScenarioSpec &s) { s.setting_bytes["UartBaudRate"] = {1}; }, "bytes for a number"},
      {[](ScenarioSpec &s) { s.setting_bytes["UartPciPath"] = std::vector<uint8_t>(33, 0xFF); }, "33 bytes in 32"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.why);
    ScenarioSpec scenario;
    r.set(scenario);
    EXPECT_THROW((void)MakeHostModuleImage(scenario), std::invalid_argument);
  }
}

}  // namespace
}  // namespace quorvel::emu::test
