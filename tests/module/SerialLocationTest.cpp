// Finding the UART's registers: the fixed base, or a PCI UART behind the
// bridges of UartPciPath, with the bridge checks, the BAR choice, the empty
// BAR's programming, the window check, and the UART and bridges turned on
// and powered up in their fixed order.
#include <fmt/format.h>

#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

using emu::PciFunction;
using emu::PciFunctionSpec;

const std::string kListFile = "Universal/Smm/QuorvelSmm/LibraryConstructorList.cpp";

struct PathEntry {
  uint8_t Device, Function;
  uint16_t PowerManagementRegister;
};

std::vector<uint8_t> PathBytes(const std::vector<PathEntry> &Entries, bool End = true) {
  std::vector<uint8_t> Bytes;
  for (const PathEntry &Entry : Entries) {
    Bytes.insert(Bytes.end(), {Entry.Device, Entry.Function, (uint8_t)Entry.PowerManagementRegister,
                               (uint8_t)(Entry.PowerManagementRegister >> 8)});
  }
  if (End) Bytes.insert(Bytes.end(), {0xFF, 0, 0, 0});
  return Bytes;
}

// A board with its UART at the end of a path through zero, one or two
// bridges (0:28.0 to bus 1, then 1:0.0 to bus 2), both passing the window
// the mode needs and already decoding, and the UART with an empty BAR0 of
// the mode's kind. I/O mode: windows 0x2000-0x3FFF and 0x2000-0x2FFF, base
// 0x2000. Memory mode: windows 0xFE000000-0xFE1FFFFF and
// 0xFE100000-0xFE1FFFFF, base 0xFE100000.
struct Board {
  bool Mmio = false;
  int Bridges = 2;
  std::vector<PciFunction> Functions;
  std::vector<PathEntry> Path;
  uint64_t RegisterBase = 0;

  Board(bool UseMmio, int BridgeCount) : Mmio(UseMmio), Bridges(BridgeCount) {
    RegisterBase = Mmio ? 0xFE100000 : 0x2000;
    if (Bridges >= 1) {
      PciFunction Root = PciFunction::Bridge(0, 28, 0).Buses(1, 2).Command(0x7);
      Mmio ? Root.MemoryWindow(0xFE00, 0xFE10) : Root.IoWindow(0x20, 0x30);
      Functions.push_back(Root);
      Path.push_back({28, 0, 0});
    }
    if (Bridges >= 2) {
      PciFunction Card = PciFunction::Bridge(1, 0, 0).Buses(2, 2).Command(0x7);
      Mmio ? Card.MemoryWindow(0xFE10, 0xFE10) : Card.IoWindow(0x20, 0x20);
      Functions.push_back(Card);
      Path.push_back({0, 0, 0});
    }
    emu::UartSpec Uart;
    Uart.mmio = Mmio;
    Functions.push_back(PciFunction::Uart((uint8_t)Bridges, Bridges == 0 ? 5 : 0, 0, Uart));
    Path.push_back({(uint8_t)(Bridges == 0 ? 5 : 0), 0, 0});
  }

  PciFunction &Bridge(int Index) { return Functions[(size_t)Index]; }
  PciFunction &Uart() { return Functions.back(); }

  ScenarioSpec Spec() const {
    ScenarioSpec Spec = PlatformScenario();
    for (const PciFunction &Function : Functions) Spec.devices.pci.push_back(Function);
    Spec.devices.uart.reset();
    Spec.setting_bytes["UartPciPath"] = PathBytes(Path);
    Spec.settings["UartUseMmio"] = Mmio ? 1 : 0;
    Spec.settings["UartRegisterBase"] = RegisterBase;
    return Spec;
  }
};

// The configuration accesses to the path's functions (the chipset's left out).
std::vector<RunReport::HardwareAccess> PathAccesses(const RunReport &Run, bool WritesOnly = false) {
  std::vector<RunReport::HardwareAccess> Accesses;
  for (const RunReport::HardwareAccess &Access : Run.hardware) {
    if (Access.space != "pci" || (Access.address >> 15) == 31 || (WritesOnly && !Access.write)) continue;
    Accesses.push_back(Access);
  }
  return Accesses;
}

std::string Text(const RunReport::HardwareAccess &Access) {
  std::string Line =
      fmt::format("{} {}:{}.{}+0x{:02X} 0x{:X}", Access.write ? "W" : "R", Access.address >> 20,
                  (Access.address >> 15) & 0x1F, (Access.address >> 12) & 7, Access.address & 0xFFF, Access.value);
  if (Access.repeat > 1) Line += fmt::format(" x{}", Access.repeat);
  return Line;
}

std::vector<std::string> Texts(const std::vector<RunReport::HardwareAccess> &Accesses) {
  std::vector<std::string> Out;
  for (const auto &Access : Accesses) Out.push_back(Text(Access));
  return Out;
}

class SerialLocationTest : public ModuleTest {
 protected:
  // The set-up found no UART: EFI_DEVICE_ERROR reached the constructor list.
  bool NoUartFound() const {
    RunReport Run = Report();
    return CountAssertions(Run, "!EFI_ERROR (Status)", kListFile) == 1 &&
           std::find(Run.console.begin(), Run.console.end(), "\nASSERT_EFI_ERROR (Status = EFI_DEVICE_ERROR)\n") !=
               Run.console.end();
  }
};

// The fixed path returns RegisterBase with all 64 bits and reads no PCI
// register: the UART is programmed right there.
TEST_F(SerialLocationTest, FixedBaseWithoutPciAccess) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["UartRegisterBase"] = 0x1000003F8;
  Start(Spec);
  RunReport Run = Report();
  EXPECT_TRUE(PathAccesses(Run).empty());
  EXPECT_TRUE(std::any_of(Run.hardware.begin(), Run.hardware.end(), [](const RunReport::HardwareAccess &A) {
    return A.space == "io" && A.write && A.address == 0x1000003FB && A.value == 0x80;
  }));
  EXPECT_EQ(Run.uarts.at(0).accesses.size(), 0u) << "nothing reached the UART at 0x3F8";
}

// Through zero, one and two bridges, in both modes, the empty BAR receives
// RegisterBase, the UART is turned on and then each bridge from the root
// down, and the UART is programmed at the base.
TEST_F(SerialLocationTest, PathThroughBridges) {
  for (bool Mmio : {false, true}) {
    for (int Bridges = 0; Bridges <= 2; Bridges++) {
      SCOPED_TRACE(fmt::format("{} mode, {} bridge(s)", Mmio ? "memory" : "I/O", Bridges));
      Board B(Mmio, Bridges);
      Start(B.Spec());
      RunReport Run = Report();
      EXPECT_TRUE(Run.assertions.empty());
      const uint8_t UartBus = (uint8_t)Bridges;
      const uint8_t UartDevice = Bridges == 0 ? 5 : 0;
      const uint16_t Decode = Mmio ? 0x2 : 0x1;
      std::vector<std::string> Expected = {
          fmt::format("W {}:{}.0+0x10 0x{:X}", UartBus, UartDevice, B.RegisterBase),
          fmt::format("W {}:{}.0+0x04 0x{:X}", UartBus, UartDevice, Decode),
      };
      if (Bridges >= 1) Expected.push_back("W 0:28.0+0x04 0x7");
      if (Bridges >= 2) Expected.push_back("W 1:0.0+0x04 0x7");
      EXPECT_EQ(Texts(PathAccesses(Run, true)), Expected);
      ASSERT_EQ(Run.uarts.size(), 1u);
      EXPECT_EQ(Run.uarts[0].base, B.RegisterBase);
      EXPECT_EQ(Run.uarts[0].divisor, 1);
      EXPECT_EQ(Run.uarts[0].line_control, 0x03);
      EXPECT_EQ(Run.uarts[0].fifo_control, 0x01);
    }
  }
}

// Every failing check gives no UART (EFI_DEVICE_ERROR) with nothing written
// before the BAR; only a base outside the last window can follow the BAR
// write.
TEST_F(SerialLocationTest, FailedChecksWriteNothing) {
  struct FailCase {
    bool Mmio;
    std::function<void(Board &)> Change;
    std::vector<std::string> Writes;
    const char *Why;
  };
  const FailCase kCases[] = {
      {false, [](Board &B) { B.Bridge(0).Buses(0, 2); }, {}, "secondary bus 0"},
      {false, [](Board &B) { B.Bridge(0).Buses(3, 2); }, {}, "secondary bus above subordinate bus"},
      {false, [](Board &B) { B.Bridge(1).IoWindow(0x30, 0x20); }, {}, "I/O window switched off"},
      {false, [](Board &B) { B.Bridge(1).IoWindow(0x10, 0x20); }, {}, "I/O window starts below the parent's"},
      {false, [](Board &B) { B.Bridge(1).IoWindow(0x40, 0x40); }, {}, "I/O window starts above the parent's"},
      {false, [](Board &B) { B.Bridge(1).IoWindow(0x20, 0x40); }, {}, "I/O window ends above the parent's"},
      {false,
       [](Board &B) { B.Bridge(0).IoWindow(0x21, 0x21, 0x0001, 0x0001); },
       {},
       "32-bit I/O window above 0xFFFF at the first bridge"},
      {true, [](Board &B) { B.Bridge(1).MemoryWindow(0xFE20, 0xFE10); }, {}, "memory window switched off"},
      {true, [](Board &B) { B.Bridge(1).MemoryWindow(0xFD00, 0xFE10); }, {}, "memory window starts below the parent's"},
      {true, [](Board &B) { B.Bridge(1).MemoryWindow(0xFE10, 0xFF00); }, {}, "memory window ends above the parent's"},
      {false,
       [](Board &B) {
         for (uint8_t Bar = 0; Bar < 6; Bar++) B.Uart().Bar(Bar, 0);
       },
       {},
       "I/O mode, six memory BARs"},
      {true,
       [](Board &B) {
         for (uint8_t Bar = 0; Bar < 6; Bar++) B.Uart().Bar(Bar, 1);
       },
       {},
       "memory mode, six I/O BARs"},
      {false, [](Board &B) { B.Uart().Bar(0, 0x5001); }, {}, "BAR holds a base outside the last window"},
      {false,
       [](Board &B) { B.RegisterBase = 0x5000; },
       {"W 2:0.0+0x10 0x5000"},
       "empty BAR programmed with a base outside the last window"},
      {true,
       [](Board &B) { B.RegisterBase = 0xFE000000; },
       {"W 2:0.0+0x10 0xFE000000"},
       "memory base below the last window"},
  };
  for (const FailCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Board B(C.Mmio, 2);
    C.Change(B);
    Start(B.Spec());
    EXPECT_TRUE(NoUartFound());
    EXPECT_EQ(Texts(PathAccesses(Report(), true)), C.Writes);
    EXPECT_TRUE(Report().uarts.at(0).accesses.empty());
  }
}

// The first BAR of the wanted kind is taken: a BAR of the other kind before
// it is skipped. A BAR that already holds an address keeps it.
TEST_F(SerialLocationTest, BarChoice) {
  struct BarCase {
    bool Mmio;
    std::vector<uint32_t> Bars;
    uint64_t Base;
    std::vector<std::string> BarWrites;
    bool UartAnswers;  // false: a plain function holds BARs no UART's 8-byte BAR could
    const char *Why;
  };
  const BarCase kCases[] = {
      {false, {0x00000000, 0x00000001}, 0x2000, {"W 2:0.0+0x14 0x2000"}, true, "I/O mode skips a memory BAR0"},
      {true, {0x00000001, 0x00000000}, 0xFE100000, {"W 2:0.0+0x14 0xFE100000"}, true, "memory mode skips an I/O BAR0"},
      {false, {0x00002801}, 0x2800, {}, true, "an I/O BAR with an address keeps it"},
      {false, {0x00002807}, 0x2800, {}, false, "three low bits are cleared, not two"},
      {true, {0xFE180008}, 0xFE180000, {}, true, "a memory BAR with an address keeps it"},
  };
  for (const BarCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    Board B(C.Mmio, 2);
    emu::UartSpec Uart;
    Uart.mmio = C.Mmio;
    const uint8_t UartBar = (uint8_t)(C.Bars.size() - 1);
    B.Uart() = C.UartAnswers ? PciFunction::Uart(2, 0, 0, Uart, UartBar) : PciFunction::Plain(2, 0, 0);
    for (uint8_t Bar = 0; Bar < C.Bars.size(); Bar++) B.Uart().Bar(Bar, C.Bars[Bar]);
    Start(B.Spec());
    RunReport Run = Report();
    EXPECT_TRUE(Run.assertions.empty());
    std::vector<std::string> BarWrites;
    for (const std::string &Write : Texts(PathAccesses(Run, true))) {
      if (Write.find("+0x1") != std::string::npos || Write.find("+0x2") != std::string::npos)
        BarWrites.push_back(Write);
    }
    EXPECT_EQ(BarWrites, C.BarWrites);
    // The set-up's first access reads line control at base + 3.
    auto LastPath = std::find_if(Run.hardware.rbegin(), Run.hardware.rend(), [](const RunReport::HardwareAccess &A) {
      return A.space == "pci" && (A.address >> 15) != 31;
    });
    ASSERT_NE(LastPath, Run.hardware.rend());
    const RunReport::HardwareAccess &FirstUart = *(LastPath - 1);
    EXPECT_EQ(FirstUart.space, C.Mmio ? "mmio" : "io");
    EXPECT_EQ(FirstUart.address, C.Base + 3);
    if (C.UartAnswers) {
      EXPECT_EQ(Run.uarts.at(0).divisor, 1);
    }
  }
}

// Power-up: a UART in D3 is set to D0 (other bits kept) and then gets its
// FIFO control written with 0x01; a UART in D0 gets no FIFO write; a
// function without a power-management register is not asked. Bridges are
// powered up without a FIFO write, in order: UART command and power, then
// each bridge's command, power and secondary bus.
TEST_F(SerialLocationTest, PowerAndOrder) {
  Board B(false, 2);
  B.Uart().PowerManagement(0x44, 3).Put16(0x44, 0x0103);
  B.Bridge(0).PowerManagement(0x40, 3);
  B.Path[0].PowerManagementRegister = 0x40;
  B.Path[2].PowerManagementRegister = 0x44;
  Start(B.Spec());
  RunReport Run = Report();
  EXPECT_TRUE(Run.assertions.empty());
  std::vector<std::string> Seen = Texts(PathAccesses(Run));
  auto BarWrite = std::find(Seen.begin(), Seen.end(), "W 2:0.0+0x10 0x2000");
  ASSERT_NE(BarWrite, Seen.end());
  const std::vector<std::string> After(BarWrite + 1, Seen.end());
  EXPECT_EQ(After, (std::vector<std::string>{
                       "R 2:0.0+0x04 0x0", "W 2:0.0+0x04 0x1",                      // UART on
                       "R 2:0.0+0x44 0x103 x2", "W 2:0.0+0x44 0x100",               // UART to D0
                       "R 0:28.0+0x04 0x7", "W 0:28.0+0x04 0x7",                    // root bridge on
                       "R 0:28.0+0x40 0x3 x2", "W 0:28.0+0x40 0x0",                 // root bridge to D0
                       "R 0:28.0+0x19 0x1",                                         // next bus
                       "R 1:0.0+0x04 0x7", "W 1:0.0+0x04 0x7", "R 1:0.0+0x19 0x2",  // card bridge, no PM
                   }));
  // The FIFO-control write follows the UART's power-up, before the bridges.
  std::vector<RunReport::HardwareAccess> Io;
  for (const auto &Access : Run.hardware) {
    if (Access.space == "io" && Access.address >= 0x2000 && Access.address < 0x2008) Io.push_back(Access);
  }
  ASSERT_FALSE(Io.empty());
  EXPECT_TRUE(Io[0].write);
  EXPECT_EQ(Io[0].address, 0x2002u);
  EXPECT_EQ(Io[0].value, 0x01u);

  Board Awake(false, 2);
  Awake.Uart().PowerManagement(0x44, 0);
  Awake.Path[2].PowerManagementRegister = 0x44;
  Start(Awake.Spec());
  const RunReport AwakeRun = Report();
  auto First = std::find_if(AwakeRun.hardware.begin(), AwakeRun.hardware.end(), [](const RunReport::HardwareAccess &A) {
    return A.space == "io" && A.address >= 0x2000 && A.address < 0x2008;
  });
  ASSERT_NE(First, AwakeRun.hardware.end());
  EXPECT_FALSE(First->write) << "a UART in D0 gets no FIFO write; the set-up starts with its test";
}

// In memory mode a UART coming out of D3 gets its FIFO control written
// through MMIO at base + 2, before its set-up starts; no port is written.
TEST_F(SerialLocationTest, PowerUpFifoWriteInMemoryMode) {
  Board B(true, 1);
  B.Uart().PowerManagement(0x44, 3);
  B.Path[1].PowerManagementRegister = 0x44;
  Start(B.Spec());
  RunReport Run = Report();
  EXPECT_TRUE(Run.assertions.empty());
  std::vector<RunReport::HardwareAccess> Uart;
  for (const auto &Access : Run.hardware) {
    if (Access.space == "mmio" && Access.address >= 0xFE100000 && Access.address < 0xFE100020) Uart.push_back(Access);
    EXPECT_FALSE(Access.space == "io" && Access.write && Access.address >= 0x2000 && Access.address < 0x3000)
        << "a port write at 0x" << std::hex << Access.address;
  }
  ASSERT_FALSE(Uart.empty());
  EXPECT_TRUE(Uart[0].write);
  EXPECT_EQ(Uart[0].address, 0xFE100002u);
  EXPECT_EQ(Uart[0].value, 0x01u);
  EXPECT_EQ(Run.uarts.at(0).divisor, 1) << "the set-up still follows";
}

// A path with no end entry in its room describes no UART: nothing is read.
TEST_F(SerialLocationTest, PathWithoutEnd) {
  Board B(false, 2);
  ScenarioSpec Spec = B.Spec();
  Spec.setting_bytes["UartPciPath"] = PathBytes(std::vector<PathEntry>(UART_PCI_PATH_CAPACITY, {0, 0, 0}), false);
  Start(Spec);
  EXPECT_TRUE(NoUartFound());
  EXPECT_TRUE(PathAccesses(Report()).empty());
}

}  // namespace
}  // namespace quorvel::module_test
