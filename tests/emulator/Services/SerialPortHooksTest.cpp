// The serial-port hooks a scenario takes over: their calls in the call log
// with the records they received and returned, the records' edits and the
// answers, on the host build and on the image; and the reader's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Library/SerialPort/SerialPortLib.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/BothBuilds.h"
#include "support/ToolRun.h"

namespace quorvel::emu::test {
namespace {

const ServiceCallRecord *CallOf(const RunReport &report, const std::string &service) {
  for (const auto &call : report.calls) {
    if (call.service == service) return &call;
  }
  return nullptr;
}

struct HookCase {
  const char *why;
  const char *tables;
  // The fixed UART as the run leaves it: its divisor and line control, or
  // no register written at all (the set-up stopped before the UART).
  std::optional<std::pair<uint16_t, uint8_t>> uart;
  // Fragments of the hooks' call-log entries, each "Service: text".
  std::vector<std::pair<const char *, const char *>> logged;
  std::vector<const char *> not_called;
};

// The records the set-up builds in this build: what every received record
// in the log begins with.
constexpr const char *kInfoReceived =
    "{Size=36 RegisterBase=0x3F8 RegisterStride=1 UseMmio=0 ClockRate=1843200 Reserved2=0 FifoSize=64 DevicePath=0x";
constexpr const char *kLineReceived =
    "{Size=48 BaudRate=115200 Parity=0 StopBits=0 DataBits=3 Reserved1=1 Reserved3=0 Reserved4=0 DevicePath=0x";

// Each hook's call is logged with the record it received and what it
// returned; the set-up goes on with the record as the hook left it, and stops
// when a record hook answers anything but EFI_UNSUPPORTED or
// EFI_MEDIA_CHANGED, or the preparation hook an error.
TEST(SerialPortHooks, CallsRecordsAndAnswersOnBothBuilds) {
  const HookCase cases[] = {
      {"empty tables: logged, nothing changed",
       "[[serial_hook]]\nhook = \"UartRegisterInfoHook\"\n[[serial_hook]]\nhook = \"UartLineSettingsHook\"\n"
       "[[serial_hook]]\nhook = \"UartPlatformHook\"\n",
       std::pair<uint16_t, uint8_t>{1, 0x03},
       {{"UartRegisterInfoHook", kInfoReceived},
        {"UartRegisterInfoHook", "DevicePathBufferSize=60} -> record unchanged"},
        {"UartLineSettingsHook", kLineReceived},
        {"UartPlatformHook", ""}},
       {}},
      {"named fields set: 9600 baud, odd parity",
       "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\nset = { BaudRate = 9600, Parity = 1 }\n",
       std::pair<uint16_t, uint8_t>{12, 0x0B},
       {{"UartLineSettingsHook", " -> {BaudRate=9600 Parity=1}"}},
       {"UartRegisterInfoHook", "UartPlatformHook"}},
      {"bytes replaced: 9600 baud written as bytes",
       "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\nedits = [ { at = 4, bytes = \"80 25 00 00\" } ]\n",
       std::pair<uint16_t, uint8_t>{12, 0x03},
       {{"UartLineSettingsHook", " -> {BaudRate=9600}"}},
       {}},
      {"cut to 20 bytes: DataBits and what follows read 0",
       "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\nedits = [ { cut = 20 } ]\n",
       std::pair<uint16_t, uint8_t>{1, 0x00},
       {{"UartLineSettingsHook", " -> {Size=20 DataBits=0 Reserved1=0 DevicePath=0x0 DevicePathBufferSize=0}"}},
       {}},
      {"a byte dropped: Reserved1 (1) moves into DataBits",
       "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\nedits = [ { at = 20, drop = 1 } ]\n",
       std::pair<uint16_t, uint8_t>{1, 0x01},
       {{"UartLineSettingsHook", " -> {DataBits=1"}},
       {}},
      {"EFI_MEDIA_CHANGED lets the set-up go on",
       "[[serial_hook]]\nhook = \"UartRegisterInfoHook\"\nstatus = \"EFI_MEDIA_CHANGED\"\n"
       "set = { ClockRate = 3686400 }\n",
       std::pair<uint16_t, uint8_t>{2, 0x03},
       {{"UartRegisterInfoHook", " -> {ClockRate=3686400}"}},
       {}},
      {"EFI_SUCCESS from the register hook stops before the line hook",
       "[[serial_hook]]\nhook = \"UartRegisterInfoHook\"\nstatus = \"EFI_SUCCESS\"\n"
       "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\n",
       std::nullopt,
       {{"UartRegisterInfoHook", " -> record unchanged"}},
       {"UartLineSettingsHook"}},
      {"the preparation hook's error stops the set-up",
       "[[serial_hook]]\nhook = \"UartPlatformHook\"\nstatus = \"EFI_NOT_READY\"\n",
       std::nullopt,
       {{"UartPlatformHook", ""}},
       {}},
  };
  for (const HookCase &c : cases) {
    SCOPED_TRACE(c.why);
    ForEachBuild(OnExample("default", c.tables), "hooks.toml", [&](const RunReport &report) {
      EXPECT_TRUE(report.violations.empty()) << report.violations[0].kind << ": " << report.violations[0].detail;
      ASSERT_FALSE(report.uarts.empty());
      const UartRecord &uart = report.uarts[0];
      if (c.uart) {
        EXPECT_EQ(uart.divisor, c.uart->first);
        EXPECT_EQ(uart.line_control, c.uart->second);
      } else {
        EXPECT_TRUE(uart.accesses.empty()) << uart.accesses.size() << " UART accesses";
      }
      for (const auto &[service, text] : c.logged) {
        const ServiceCallRecord *call = CallOf(report, service);
        ASSERT_NE(call, nullptr) << service << " is not in the call log";
        EXPECT_NE(call->arguments.find(text), std::string::npos) << service << ": " << call->arguments;
      }
      for (const char *service : c.not_called) EXPECT_EQ(CallOf(report, service), nullptr) << service;
    });
  }
}

// A hook answers the scenario's status; without one, this build's answer.
TEST(SerialPortHooks, AnswersInTheCallLog) {
  ForEachBuild(OnExample("default",
                         "[[serial_hook]]\nhook = \"UartRegisterInfoHook\"\n"
                         "[[serial_hook]]\nhook = \"UartPlatformHook\"\nstatus = \"EFI_NOT_READY\"\n"),
               "hooks.toml", [](const RunReport &report) {
                 ASSERT_NE(CallOf(report, "UartRegisterInfoHook"), nullptr);
                 EXPECT_EQ(CallOf(report, "UartRegisterInfoHook")->status, EFI_UNSUPPORTED);
                 ASSERT_NE(CallOf(report, "UartPlatformHook"), nullptr);
                 EXPECT_EQ(CallOf(report, "UartPlatformHook")->status, EFI_NOT_READY);
               });
}

// The breakpoints are the run's only: after it the host build's hooks
// start with their own code again, and a run without [[serial_hook]] logs
// no hook.
TEST(SerialPortHooks, NothingStaysAfterTheRun) {
  const uint8_t first = *reinterpret_cast<const uint8_t *>(&UartLineSettingsHook);
  ASSERT_NE(first, 0xCC);
  (void)RunScenario(
      ParseScenarioText(OnExample("default", "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\n"), "h.toml"));
  EXPECT_EQ(*reinterpret_cast<const uint8_t *>(&UartLineSettingsHook), first);
  const RunReport plain = RunScenario(ParseScenarioText(OnExample("default", ""), "plain.toml"));
  EXPECT_EQ(CallOf(plain, "UartLineSettingsHook"), nullptr);
}

// Bad hook tables are refused with file, line, column and key.
TEST(SerialPortHooks, BadTablesAreRefused) {
  struct Case {
    const char *table;
    const char *message;
  };
  const Case cases[] = {
      {"hook = \"UartLineSettingHook\"",
       "h.toml:3:8: serial_hook[0].hook: \"UartLineSettingHook\" is not a serial-port hook (did you mean "
       "UartLineSettingsHook?)"},
      {"hook = \"UartLineSettingsHook\"\nset = { BaudRat = 9600 }",
       "h.toml:4:9: serial_hook[0].set.BaudRat: unknown key (did you mean BaudRate?)"},
      {"hook = \"UartLineSettingsHook\"\nset = { DataBits = 256 }", "h.toml:4:20: serial_hook[0].set.DataBits: 256"},
      {"hook = \"UartLineSettingsHook\"\nset = { DataBits = 255 }", nullptr},
      {"hook = \"UartLineSettingsHook\"\nedits = [ { at = 46, bytes = \"01 02 03\" } ]",
       "h.toml:4:30: serial_hook[0].edits[0].bytes: 3 bytes at 46 end past the 48-byte record"},
      {"hook = \"UartLineSettingsHook\"\nedits = [ { at = 45, bytes = \"01 02 03\" } ]", nullptr},
      {"hook = \"UartLineSettingsHook\"\nedits = [ { cut = 49 } ]", "h.toml:4:19: serial_hook[0].edits[0].cut: 49"},
      {"hook = \"UartLineSettingsHook\"\nedits = [ { cut = 48 } ]", nullptr},
      {"hook = \"UartLineSettingsHook\"\nedits = [ { at = 4 } ]",
       "h.toml:4:11: serial_hook[0].edits[0]: an edit needs one of field, bytes, drop and cut"},
      {"hook = \"UartRegisterInfoHook\"\nedits = [ { at = 30, drop = 7 } ]",
       "h.toml:4:29: serial_hook[0].edits[0].drop: 7 bytes at 30 end past the 36-byte record"},
      {"hook = \"UartPlatformHook\"\nset = { Size = 1 }",
       "h.toml:4:7: serial_hook[0].set: UartPlatformHook receives no record to change"},
      {"hook = \"UartLineSettingsHook\"\nstatus = \"EFI_SUCES\"",
       "h.toml:4:10: serial_hook[0].status: unknown status \"EFI_SUCES\" (did you mean EFI_SUCCESS?)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.table);
    const std::string text = std::string("name = \"h\"\n[[serial_hook]]\n") + c.table + "\n";
    try {
      (void)ParseScenarioText(text, "h.toml");
      EXPECT_EQ(c.message, nullptr) << "accepted";
    } catch (const ScenarioError &error) {
      ASSERT_NE(c.message, nullptr) << error.What();
      EXPECT_NE(error.What().find(c.message), std::string::npos) << error.What();
    }
  }
  try {
    (void)ParseScenarioText(
        "[[serial_hook]]\nhook = \"UartPlatformHook\"\n[[serial_hook]]\nhook = \"UartPlatformHook\"\n", "h.toml");
    ADD_FAILURE() << "a hook taken over twice was accepted";
  } catch (const ScenarioError &error) {
    EXPECT_NE(error.What().find("h.toml:4:8: serial_hook[1].hook: UartPlatformHook is taken over by an earlier"),
              std::string::npos)
        << error.What();
  }
}

// The tool refuses a bad hook table the same way whichever build would run
// it: `check`, `run` and `run --image` stop with the place and exit code 2.
TEST(SerialPortHooks, TheToolRefusesABadTable) {
  const auto path = std::filesystem::temp_directory_path() / ("bad-hook-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream file(path);
    file << "[[serial_hook]]\nhook = \"UartLineSettingsHook\"\nset = { DataBits = 0x100 }\n";
  }
  const std::string expected = path.string() + ":3:20: serial_hook[0].set.DataBits: 0x100 is out of range";
  std::vector<std::string> commands = {"check ", "run "};
  if (!kShippedImage.empty()) commands.push_back("run --image '" + kShippedImage + "' ");
  for (const std::string &command : commands) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool(command + "'" + path.string() + "'");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvel::emu::test
