// Hostile images (emulator/Image/hostile/HostileImages.cxx, built by the
// firmware image's tool chain) run by quorvel-emu: whatever the image does,
// the tool ends with a report that names what it did, and the JSON report
// parses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/Image/ImageTestSupport.h"
#include "support/ToolRun.h"

namespace quorvel::emu::test {
namespace {

const std::string kHostileDir = QUORVEL_HOSTILE_DIR;

struct HostileCase {
  const char *entry;
  int exit_code;
  const char *kind;           // the violation the report must hold; "" for none
  const char *detail;         // a part of its detail
  const char *scenario = "";  // scenario text, when not the default with --timeout
};

// Host time runs out first or virtual time does, as the machine's load has
// it; a scenario whose host budget is long makes the virtual one decide.
constexpr const char *kVirtualBudgetFirst = "[watchdog]\nhost_ms = 60000\nvirtual_ms = 100\n";

// The watchdog's budget for every case, in host and virtual milliseconds.
constexpr const char *kTimeout = "300";

const HostileCase kCases[] = {
    {"EndlessLoop", 3, "watchdog", "in EndlessLoop.efi .text+"},
    {"PauseLoop", 3, "watchdog", "in PauseLoop.efi .text+"},
    {"KitPauseLoop", 3, "watchdog", "in KitPauseLoop.efi "},
    {"UartPolling", 3, "watchdog", "virtual-time budget of 100 ms (240000000 TSC ticks), in UartPolling.efi .text+",
     kVirtualBudgetFirst},
    {"TscPolling", 3, "watchdog", "in TscPolling.efi "},
    {"BreakpointLoop", 3, "watchdog", "in BreakpointLoop.efi "},
    {"DirectionFlagSet", 3, "calling-convention", "returned with the direction flag set"},
    {"RbxClobbered", 3, "calling-convention", "returned with RBX changed"},
    {"RsiAndXmm7Clobbered", 3, "calling-convention", "returned with RSI, XMM7 changed"},
    {"RspShifted", 3, "calling-convention", "returned with RSP 8 bytes below where it was"},
    {"MxcsrChanged", 3, "calling-convention", "the MXCSR control bits changed (0x6000, was 0x1F80)"},
    {"X87ControlChanged", 3, "calling-convention", "the x87 control word changed (0x0C7F, was 0x037F)"},
    {"FsBaseWritten", 3, "calling-convention", "the FS base changed"},
    {"GsBaseWritten", 3, "calling-convention", "the GS base changed"},
    {"FsBaseThenService", 3, "calling-convention",
     "AllocatePool was called with the FS base changed, in FsBaseThenService.efi"},
    {"DirectionFlagThenService", 3, "calling-convention", "AllocatePool was called with the direction flag set"},
    {"MxcsrThenService", 3, "calling-convention", "AllocatePool was called with the MXCSR control bits changed"},
    {"MisalignedServiceCall", 3, "calling-convention", "AllocatePoolService"},
    {"ExitGroup", 3, "system-call", "system call 231 (exit_group) at ExitGroup.efi .text+"},
    {"WriteToStdout", 3, "system-call", "system call 1 (write)"},
    {"Int80Exit", 3, "system-call", "32-bit system call 1 (exit)"},
    {"WriteToZero", 3, "image-fault", "write at 0x0 (outside the image; nothing mapped there)"},
    {"WriteOverOwnCode", 3, "image-fault", "(WriteOverOwnCode.efi .text+"},
    {"Halt", 3, "image-fault", "general-protection fault"},
    {"ClearInterrupts", 3, "image-fault", "general-protection fault"},
    {"WriteMsr", 3, "image-fault", "general-protection fault"},
    {"ReadMsr", 3, "image-fault", "general-protection fault"},
    {"Undefined", 3, "image-fault", "invalid instruction"},
    {"StackOverflow", 3, "image-fault", "write at"},
    {"JumpIntoData", 3, "image-fault", "instruction fetch at"},
    {"DivideByZero", 3, "image-fault", "arithmetic fault"},
    {"EveryServiceWithZero", 0, "unexpected-service", "BootServices.RaiseTPL"},
    {"EverySmmServiceWithZero", 0, "bad-argument", "SmmInstallConfigurationTable"},
    // The platform follows a garbage handle pointer in InstallProtocolInterface;
    // the run stops there with the fault laid at the service.
    {"EveryServiceWithGarbage", 3, "image-fault", "while it served InstallProtocolInterface for image code"},
    // Each turn of the recursion runs through the platform until the stack
    // runs out, in the platform's code.
    {"RecursiveNotification", 3, "image-fault", "while it served SignalEvent for image code"},
    // An out-pointer aimed at the system table is refused (the service fails
    // and the write is not done); a service slot overwritten is the module's
    // right, reported as a table change and not as a violation.
    {"OutPointerIntoSystemTable", 1, "out-pointer-into-platform-table", "points into the platform's SystemTable"},
    {"OverwriteServiceSlot", 0, "", ""},
};

// Every hostile image ends with the exit code of its case, a JSON report on
// stdout that parses, the violation that names what it did, and nothing it
// printed itself.
TEST(HostileImages, EveryCaseEndsWithAReportNamingIt) {
  SKIP_WITHOUT_BUILT_IMAGE();
  SKIP_WITHOUT_IMAGE_HOSTING();
  for (const HostileCase &c : kCases) {
    SCOPED_TRACE(c.entry);
    std::string arguments = "run --json --image '" + kHostileDir + "/" + c.entry + ".efi' ";
    const std::filesystem::path scenario =
        std::filesystem::temp_directory_path() / ("quorvel-hostile-" + std::to_string(getpid()) + ".toml");
    if (*c.scenario != '\0') {
      std::ofstream(scenario) << c.scenario;
      arguments += "'" + scenario.string() + "'";
    } else {
      arguments += std::string("--timeout ") + kTimeout;
    }
    const ToolRun run = RunTool(arguments);
    std::filesystem::remove(scenario);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << "not JSON: " << run.out.substr(0, 200);
    ASSERT_TRUE(report.contains("violations"));
    const nlohmann::json &violations = report["violations"];
    if (*c.kind == '\0') {
      EXPECT_TRUE(violations.empty()) << violations.dump();
      continue;
    }
    bool named = false;
    for (const auto &violation : violations) {
      named = named || (violation["kind"] == c.kind &&
                        violation["detail"].get<std::string>().find(c.detail) != std::string::npos);
    }
    EXPECT_TRUE(named) << "no " << c.kind << " violation with \"" << c.detail << "\" in " << violations.dump();
    // A stopped run names its stop last, and says so on stderr.
    if (c.exit_code == 3) {
      EXPECT_EQ(violations.back()["kind"], c.kind);
      EXPECT_NE(run.err.find(violations.back()["detail"].get<std::string>()), std::string::npos) << run.err;
    }
  }
}

// A message whose bytes are not UTF-8 is shown in the text log, and --json
// stays one valid document: the text with U+FFFD in place of the bad bytes,
// the bytes themselves as hex beside it.
TEST(HostileImages, MessageThatIsNotUtf8) {
  SKIP_WITHOUT_BUILT_IMAGE();
  SKIP_WITHOUT_IMAGE_HOSTING();
  const std::string image = "'" + kHostileDir + "/MessageNotUtf8.efi'";
  const ToolRun text = RunTool("run -q --image " + image);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("1 message"), std::string::npos) << text.out;
  const ToolRun json = RunTool("run --json --image " + image);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  ASSERT_EQ(report["messages"].size(), 1u) << json.out;
  EXPECT_TRUE(report["messages"][0].contains("text_bytes")) << report["messages"][0].dump();
}

}  // namespace
}  // namespace quorvel::emu::test
