// Programming the UART: the divisor and its rounding, the line-control value,
// the already-set-up test, the wait for an idle transmitter, the programming
// sequence, the two records and their hooks, and the errors that leave the
// UART untouched.
#include <fmt/format.h>

#include "module/ModuleTestSupport.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::module_test {
namespace {

const std::string kListFile = "Universal/Smm/QuorvelSmm/LibraryConstructorList.cpp";

// The 16550's accesses as "R LCR 0x00" / "W DLL 0x01", repeats as " x3".
std::vector<std::string> UartLog(const RunReport &Run, size_t Uart = 0) {
  std::vector<std::string> Log;
  for (const emu::UartRecord::Access &Access : Run.uarts.at(Uart).accesses) {
    std::string Line = fmt::format("{} {} 0x{:02X}", Access.write ? "W" : "R", Access.name, Access.value);
    if (Access.repeat > 1) Line += fmt::format(" x{}", Access.repeat);
    Log.push_back(Line);
  }
  return Log;
}

// The test of a UART found with line control Lcr and divisor Dl: its reads
// (the first two alike, so logged as one) and its two line-control writes.
std::vector<std::string> SetUpTest(uint8_t Lcr, uint16_t Dl) {
  return {fmt::format("R LCR 0x{:02X} x2", Lcr),     fmt::format("W LCR 0x{:02X}", Lcr | 0x80),
          fmt::format("R DLM 0x{:02X}", Dl >> 8),    fmt::format("R DLL 0x{:02X}", Dl & 0xFF),
          fmt::format("R LCR 0x{:02X}", Lcr | 0x80), fmt::format("W LCR 0x{:02X}", Lcr & 0x7F)};
}

std::vector<std::string> Programming(uint16_t Divisor, uint8_t Lcr) {
  return {"W LCR 0x80",
          fmt::format("W DLM 0x{:02X}", Divisor >> 8),
          fmt::format("W DLL 0x{:02X}", Divisor & 0xFF),
          fmt::format("W LCR 0x{:02X}", Lcr),
          "W FCR 0x00",
          "W FCR 0x01",
          "W MCR 0x00"};
}

std::vector<std::string> Concat(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

ScenarioSpec WithUart(const emu::UartSpec &Uart) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.devices.uart = Uart;
  return Spec;
}

class SerialProgrammingTest : public ModuleTest {};

// The divisor rounds to the nearest, half a step up, in 32-bit arithmetic.
TEST_F(SerialProgrammingTest, DivisorRounding) {
  struct DivisorCase {
    UINT32 Clock, Baud, Divisor;
    const char *Why;
  };
  const DivisorCase kCases[] = {
      {1843200, 115200, 1, "this build: exact"},
      {1843200, 14400, 8, "exact, larger divisor"},
      {8000, 100, 5, "16 * baud divides the clock: the plain quotient"},
      {8799, 100, 5, "remainder just below half rounds down"},
      {8800, 100, 6, "remainder of exactly half rounds up"},
      {8801, 100, 6, "remainder above half rounds up"},
      {1000000, 9600, 7, "remainder above half, real rates"},
      {0xFFFFFFFF, 1, 0x10000000, "a divisor above 0xFFFF"},
  };
  for (const DivisorCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(UartDivisor(C.Clock, C.Baud), C.Divisor);
  }
}

// The healthy platform's UART in its reset state: the test, one line-status
// read, then the programming sequence in its order; afterwards 115200 baud
// (divisor 1), 8N1, FIFO control 0x01, modem control 0, ports 0x3F8-0x3FD.
TEST_F(SerialProgrammingTest, ProgramsTheFixedUart) {
  Start(PlatformScenario());
  RunReport Run = Report();
  EXPECT_TRUE(Run.assertions.empty());
  EXPECT_EQ(UartLog(Run), Concat(Concat(SetUpTest(0x00, 0), {"R LSR 0x60"}), Programming(1, 0x03)));
  const emu::UartRecord &Uart = Run.uarts.at(0);
  EXPECT_EQ(Uart.base, 0x3F8u);
  EXPECT_EQ(Uart.divisor, 1);
  EXPECT_EQ(Uart.line_control, 0x03);
  EXPECT_EQ(Uart.fifo_control, 0x01);
  EXPECT_EQ(Uart.modem_control, 0x00);
  for (const RunReport::HardwareAccess &Access : Run.hardware) {
    if (Access.space == "io" && Access.address >= 0x3F8 && Access.address < 0x400) {
      EXPECT_LE(Access.address, 0x3FDu);
      EXPECT_EQ(Access.width, 1);
    }
  }
}

// The already-set-up test: matching line-control bits 5-0 and divisor leave
// only the test's two line-control writes; a mismatch in either programs
// the UART in full.
TEST_F(SerialProgrammingTest, AlreadySetUp) {
  struct SetUpCase {
    uint8_t Lcr;
    uint16_t Divisor;
    bool Programs;
    const char *Why;
  };
  const SetUpCase kCases[] = {
      {0x03, 1, false, "divisor 1 and 8N1: only the test"},    {0x43, 1, false, "bit 6 (break) is not compared"},
      {0x03, 2, true, "matching line control, other divisor"}, {0x07, 1, true, "matching divisor, other line control"},
      {0x03, 0x0101, true, "the high divisor byte counts"},
  };
  for (const SetUpCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    emu::UartSpec Uart;
    Uart.line_control = C.Lcr;
    Uart.divisor = C.Divisor;
    Start(WithUart(Uart));
    std::vector<std::string> Expected = SetUpTest(C.Lcr, C.Divisor);
    if (C.Programs) Expected = Concat(Concat(Expected, {"R LSR 0x60"}), Programming(1, 0x03));
    EXPECT_EQ(UartLog(Report()), Expected);
    EXPECT_TRUE(Report().assertions.empty());
  }
}

// The wait polls line status without a pause until bits 5 and 6 are set; a
// transmitter that never goes idle ends the set-up with EFI_TIMEOUT after
// the read limit, nothing written after the test.
TEST_F(SerialProgrammingTest, WaitForIdleTransmitter) {
  emu::UartSpec Busy;
  Busy.busy_reads = 5;
  Start(WithUart(Busy));
  EXPECT_EQ(UartLog(Report()),
            Concat(Concat(SetUpTest(0x00, 0), {"R LSR 0x00 x5", "R LSR 0x60"}), Programming(1, 0x03)));

  emu::UartSpec Stuck;
  Stuck.busy_reads = emu::kUartBusyForever;
  Start(WithUart(Stuck));
  const uint64_t PausesBefore = Report().pauses;
  EFI_STATUS Status = EFI_SUCCESS;
  InImage([&] { Status = SerialPortInitialize(); });
  EXPECT_EQ(Status, EFI_TIMEOUT);
  EXPECT_EQ(Report().pauses, PausesBefore);
  const std::vector<std::string> Once =
      Concat(SetUpTest(0x00, 0), {fmt::format("R LSR 0x00 x{}", UART_IDLE_WAIT_READ_LIMIT)});
  EXPECT_EQ(UartLog(Report()), Concat(Once, Once)) << "the constructor's run and the direct call";
  EXPECT_EQ(CountAssertions(Report(), "!EFI_ERROR (Status)", kListFile), 1u);
}

// The line-control value comes from UartLineControl's fields; bits 7-6 never
// reach the UART.
TEST_F(SerialProgrammingTest, LineControlValue) {
  struct LineCase {
    uint8_t Setting, Lcr;
    const char *Why;
  };
  const LineCase kCases[] = {
      {0x1B, 0x1B, "parity 3, 1 stop bit, 8 data bits"},
      {0x07, 0x07, "2 stop bits"},
      {0xC3, 0x03, "bits 7-6 of the setting dropped"},
  };
  for (const LineCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["UartLineControl"] = C.Setting;
    Start(Spec);
    EXPECT_EQ(Report().uarts.at(0).line_control, C.Lcr);
  }
}

// A divisor above 0xFFFF: only its low 16 bits are written, and the test
// never matches, so every call programs the UART again.
TEST_F(SerialProgrammingTest, DivisorAboveSixteenBits) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["UartClockRate"] = 0xFFFFFFFF;
  Spec.settings["UartBaudRate"] = 1;
  Start(Spec);
  InImage([] { EXPECT_EQ(SerialPortInitialize(), EFI_SUCCESS); });
  const std::vector<std::string> Second = Concat(Concat(SetUpTest(0x03, 0), {"R LSR 0x60"}), Programming(0, 0x03));
  const std::vector<std::string> Log = UartLog(Report());
  ASSERT_GE(Log.size(), Second.size());
  EXPECT_EQ(std::vector<std::string>(Log.end() - (std::ptrdiff_t)Second.size(), Log.end()), Second);
}

// No divisor exists for a baud rate of 0, nor for one whose 16-fold is 0 in
// 32 bits: EFI_INVALID_PARAMETER before any access. A hook that stops the
// set-up, or a failing platform hook, also touches nothing.
TEST_F(SerialProgrammingTest, ErrorsTouchNothing) {
  struct ErrorCase {
    std::map<std::string, uint64_t> Settings;
    EFI_STATUS Status;
    const char *Why;
  };
  const ErrorCase kCases[] = {
      {{{"UartBaudRate", 0}}, EFI_INVALID_PARAMETER, "baud rate 0"},
      {{{"UartBaudRate", 0x10000000}}, EFI_INVALID_PARAMETER, "16 * baud rate is 0 in 32 bits"},
      {{{"UartRegisterInfoHookStatus", EFI_SUCCESS}}, EFI_ABORTED, "register hook answers EFI_SUCCESS"},
      {{{"UartRegisterInfoHookStatus", EFI_DEVICE_ERROR}}, EFI_ABORTED, "register hook answers an error"},
      {{{"UartLineSettingsHookStatus", EFI_SUCCESS}}, EFI_ABORTED, "line hook answers EFI_SUCCESS"},
      {{{"UartPlatformHookStatus", EFI_NOT_READY}}, EFI_NOT_READY, "platform hook's error returned unchanged"},
  };
  for (const ErrorCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings = C.Settings;
    Start(Spec);
    EFI_STATUS Status = EFI_SUCCESS;
    InImage([&] { Status = SerialPortInitialize(); });
    EXPECT_EQ(Status, C.Status);
    EXPECT_TRUE(Report().uarts.at(0).accesses.empty());
  }
}

// Hook answers EFI_UNSUPPORTED and EFI_MEDIA_CHANGED let the set-up go on.
TEST_F(SerialProgrammingTest, HooksThatLetItGoOn) {
  for (EFI_STATUS Answer : {EFI_UNSUPPORTED, EFI_MEDIA_CHANGED}) {
    SCOPED_TRACE(emu::StatusName(Answer));
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["UartRegisterInfoHookStatus"] = Answer;
    Spec.settings["UartLineSettingsHookStatus"] = Answer;
    Start(Spec);
    EXPECT_EQ(Report().uarts.at(0).divisor, 1);
    EXPECT_TRUE(Report().assertions.empty());
  }
}

// The records carry the settings as their tables lay them out.
TEST_F(SerialProgrammingTest, Records) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["UartLineControl"] = 0x1B;
  Spec.settings["UartFifoSize"] = 0x12345;
  Spec.settings["UartRegisterStride"] = 0x104;
  Spec.settings["UartUseMmio"] = 2;
  Spec.devices.uart.reset();
  Start(Spec);
  AllowedViolation = "mmio-unmapped";  // the set-up itself finds no UART in memory space at 0x3F8
  InImage([] {
    // The records are packed: every field is read by value, never bound to a
    // reference.
    UART_REGISTER_INFO Info;
    std::memset(&Info, 0xEE, sizeof(Info));
    EXPECT_EQ(BuildUartRegisterInfo(&Info), EFI_SUCCESS);
    EXPECT_EQ(+Info.Size, 36u);
    EXPECT_EQ(+Info.RegisterBase, 0x3F8u);
    EXPECT_EQ(+Info.RegisterStride, 0x04) << "low 8 bits";
    EXPECT_EQ(+Info.UseMmio, 1) << "any non-zero setting";
    EXPECT_EQ(+Info.Reserved1, 0xEEEE) << "not written";
    EXPECT_EQ(+Info.ClockRate, 1843200u);
    EXPECT_EQ(+Info.Reserved2, 0);
    EXPECT_EQ(+Info.FifoSize, 0x2345) << "low 16 bits";
    EXPECT_EQ(+Info.DevicePathBufferSize, 60u);

    UART_LINE_SETTINGS Line;
    std::memset(&Line, 0xEE, sizeof(Line));
    EXPECT_EQ(BuildUartLineSettings(&Line), EFI_SUCCESS);
    EXPECT_EQ(+Line.Size, 48u);
    EXPECT_EQ(+Line.BaudRate, 115200u);
    EXPECT_EQ(+Line.Parity, 3u);
    EXPECT_EQ(+Line.StopBits, 0u);
    EXPECT_EQ(+Line.DataBits, 3);
    EXPECT_EQ(+Line.Reserved1, 1);
    EXPECT_EQ(+Line.Reserved2, 0xEEEE) << "not written";
    EXPECT_EQ(+Line.Reserved3, 0u);
    EXPECT_EQ(+Line.Reserved4, 0u);
    EXPECT_EQ(+Line.DevicePathBufferSize, 60u);
  });
}

// Memory-mapped with a 4-byte stride: every UART access is an 8-bit memory
// access at base + index * 4.
TEST_F(SerialProgrammingTest, MemoryMappedWithStride) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["UartUseMmio"] = 1;
  Spec.settings["UartRegisterBase"] = 0xFED00000;
  Spec.settings["UartRegisterStride"] = 4;
  emu::UartSpec Uart;
  Uart.mmio = true;
  Uart.base = 0xFED00000;
  Uart.stride = 4;
  Spec.devices.uart = Uart;
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(UartLog(Run), Concat(Concat(SetUpTest(0x00, 0), {"R LSR 0x60"}), Programming(1, 0x03)));
  size_t Seen = 0;
  for (const RunReport::HardwareAccess &Access : Run.hardware) {
    if (Access.address < 0xFED00000 || Access.address >= 0xFED00020) continue;
    Seen += Access.repeat;
    EXPECT_EQ(Access.space, "mmio");
    EXPECT_EQ(Access.width, 1);
    EXPECT_EQ(Access.address % 4, 0u);
  }
  EXPECT_EQ(Seen, 15u);
}

}  // namespace
}  // namespace quorvel::module_test
